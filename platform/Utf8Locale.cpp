/*
 * Tries the environment's locale first and falls back when setlocale refuses it or its name shows
 * no UTF-8.
 */
#include "Utf8Locale.h"

#if defined(__linux__)
 #include <clocale>
 #include <cstring>
#endif

void Utf8Locale::install()
{
   #if defined(__linux__)
    if (const char* chosen = std::setlocale (LC_CTYPE, ""))
        if (std::strstr (chosen, "UTF-8") != nullptr || std::strstr (chosen, "utf8") != nullptr)
            return;

    std::setlocale (LC_CTYPE, "C.UTF-8");
   #endif
}
