/* TAMLIX_LAYOUT_CHECK(condition, message): a compile-time check of a packed
 * record's layout. It is defined only where the language has such checks
 * (C11 and later, C++11 and later), so the public headers put their checks
 * under #ifdef TAMLIX_LAYOUT_CHECK and compile as C99 and C++98 without them. */
#ifndef TAMLIX_LAYOUTCHECK_H
#define TAMLIX_LAYOUTCHECK_H

#if defined(__cplusplus)
#if __cplusplus >= 201103L
#define TAMLIX_LAYOUT_CHECK(condition, message) static_assert(condition, message)
#endif
#elif defined(__STDC_VERSION__)
#if __STDC_VERSION__ >= 201112L
#define TAMLIX_LAYOUT_CHECK(condition, message) _Static_assert(condition, message)
#endif
#endif

#endif
