// Boost.Asio and Boost.Beast compiled once for the whole program (the
// module defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for everything that uses it).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
