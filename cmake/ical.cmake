# The iCalendar serializer.
kerbday_unit(kerbday_ical SOURCES src/ical.cpp DEPS kerbday_base)
