// An empty test program: it builds the test programs' precompiled header.
