#include "platform/router.hpp"
