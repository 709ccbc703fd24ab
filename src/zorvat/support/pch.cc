// Carrier of the shared precompiled header; it defines nothing.
#include "zorvat/support/pch.hpp"
