#pragma once

// The product's libraries are built with hidden visibility: a library exports
// only what its public headers declare between these two marks, so the
// dynamic loader binds no more than each library's interface. Implementation
// code and the header-only outside libraries instantiated in it stay local.
#define QUARVO_EXPORT_BEGIN _Pragma("GCC visibility push(default)")
#define QUARVO_EXPORT_END _Pragma("GCC visibility pop")
