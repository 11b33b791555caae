#pragma once

// VB_SANITIZED is 1 in a build under AddressSanitizer, ThreadSanitizer or MemorySanitizer: they own malloc
// and the address space, so tests that replace malloc or limit the address space leave those parts out.
// GCC says so with __SANITIZE_*__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define VB_SANITIZED 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  #define VB_SANITIZED 1
 #endif
#endif
#ifndef VB_SANITIZED
 #define VB_SANITIZED 0
#endif
