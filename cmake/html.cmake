# The HTML facility on gumbo, and the council's job-list page parser.
kerbday_unit(kerbday_html WINDOWS SOURCES src/platform/html.cpp DEPS kerbday_base kerbday_gumbo)
kerbday_unit(kerbday_parser WINDOWS SOURCES src/parser.cpp DEPS kerbday_html kerbday_server_core)

kerbday_test(html_test WINDOWS SOURCES tests/html_test.cpp DEPS kerbday_html)
kerbday_test(parser_test WINDOWS SOURCES tests/parser_test.cpp DEPS kerbday_parser LABELS concurrency)
kerbday_benchmark(parser_bench SOURCES bench/parser_bench.cpp DEPS kerbday_parser kerbday_gumbo)
if(TARGET parser_bench)
  target_compile_definitions(parser_bench PRIVATE
                             KERBDAY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
endif()
