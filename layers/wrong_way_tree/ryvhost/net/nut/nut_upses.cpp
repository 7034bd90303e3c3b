// Fixture: one outlet that reaches into another beside it.
#include "ryvhost/net/http/http_api.h"
#include "ryvhost/net/live_units.h"
