// The trace entry of the sibling library libkavio: one NUL-terminated narrow text per call.
#pragma once

extern "C" void KavioTrace(const char* text);
