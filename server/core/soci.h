// SOCI for this tree. Debian's SOCI is built with its Boost type conversions switched on, which
// would drag in the Boost headers; we use none of them, so they are switched off here before
// SOCI's own headers are read (this changes no library interface).
#pragma once

#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#include <soci/soci.h>
