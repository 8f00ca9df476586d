/*
 * modhooks_pending.cpp - start-up hooks of the base modules that keep no
 * per-process state yet.  A module that gains state moves its hooks into its
 * own source file.
 */
#include "modhooks.h"
