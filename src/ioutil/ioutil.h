// The package at a glance: the HTTP client, the JSON requests and the file utilities.
#pragma once

#include "ioutil/files.h"
#include "ioutil/http/client.h"
#include "ioutil/json.h"
