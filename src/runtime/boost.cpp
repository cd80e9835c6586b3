// The compiled parts of Boost.Asio (with its OpenSSL layer) and Boost.Beast, built once here:
// every target compiles with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION,
// so the headers only declare them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
