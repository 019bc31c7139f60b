// Placeholder until the libcurl implementation lands.
#include "common/http.h"
