// How much of the libraries' and the engines' log a component passes on.
#pragma once

enum TLogLevel { llQuiet = 0, llError = 1, llInfo = 2, llDebug = 3, llAll = 4 };
