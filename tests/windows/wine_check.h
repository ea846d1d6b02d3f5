// The wine test's checks (wine_tests.cpp): each prints its place on failure and is counted;
// main prints "N passed, N failed".
#ifndef OLV_WINE_CHECK_H
#define OLV_WINE_CHECK_H

#include <string>

void Case(const std::string& name);
bool Check(bool ok, int line, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));
#define CHECK(cond) Check((cond), __LINE__, "%s", #cond)
// Each argument is evaluated once: most are calls of the DLL.
template <typename A, typename E>
bool CheckEqual(const A& actual, const E& expected, int line, const char* what) {
    long long a = static_cast<long long>(actual), e = static_cast<long long>(expected);
    return Check(a == e, line, "%s is %lld, expected %lld", what, a, e);
}
#define CHECK_EQ(actual, expected) CheckEqual((actual), (expected), __LINE__, #actual)

#endif
