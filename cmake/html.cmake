# The HTML facility on gumbo, and the council's job-list page parser.
kerbday_unit(kerbday_html SOURCES src/platform/html.cpp DEPS kerbday_base PkgConfig::GUMBO)
kerbday_unit(kerbday_parser SOURCES src/parser.cpp DEPS kerbday_html kerbday_server_core)

kerbday_test(html_test SOURCES tests/html_test.cpp DEPS kerbday_html)
kerbday_test(parser_test SOURCES tests/parser_test.cpp DEPS kerbday_parser LABELS concurrency)
kerbday_benchmark(parser_bench SOURCES bench/parser_bench.cpp DEPS kerbday_parser PkgConfig::GUMBO)
if(TARGET parser_bench)
  target_compile_definitions(parser_bench PRIVATE
                             KERBDAY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
endif()
