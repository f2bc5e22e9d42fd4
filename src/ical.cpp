#include "ical.hpp"
