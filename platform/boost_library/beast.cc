// Beast's non-template bodies, once for the whole program.
#include <boost/beast/src.hpp>
