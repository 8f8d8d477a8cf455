/*
 * Defines the shared set of paths, holding the struct's defaults.
 */
#include "base/paths.h"

SystemPaths system_paths;
