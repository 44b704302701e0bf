/* Stand-in for the macOS SDK header, which the cross toolchain does not have: the one function
   libcurl calls before it resolves a host name, and the types it needs. */
#ifndef ZELKA_STUB_SCDYNAMICSTORECOPYSPECIFIC_H
#define ZELKA_STUB_SCDYNAMICSTORECOPYSPECIFIC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __SCDynamicStore* SCDynamicStoreRef;

void CFRelease(CFTypeRef cf);
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);

#ifdef __cplusplus
}
#endif

#endif
