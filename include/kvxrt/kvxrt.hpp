/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_cpp C++ layer
   A header-only C++ layer (C++17 and later) over the C interface, in namespace kvxrt: owners
   that close what they hold, statuses as std::error_code, texts as std::string_view and
   std::string, range-for over sections and keys, locks for std::scoped_lock, and a trace
   helper. It adds no behaviour to the C calls it makes and needs nothing the library does not
   export; it works without exceptions and RTTI. This header includes every header of the
   layer: kvxrt/error.hpp, kvxrt/datafile.hpp, kvxrt/lock.hpp and kvxrt/trace.hpp.

   @code
     kvxrt::Library lib;
     kvxrt::DataFile file;
     if (std::error_code ec = lib.init(); ec) { ... }
     if (std::error_code ec = file.open(lib, "settings.dat", LVI_MODE_UPDATE, LVI_OPEN_LOCK); ec) {
       std::fprintf(stderr, "%s\n", ec.message().c_str());
     }
     for (const kvxrt::SectionInfo &section : file.sections()) {
       for (const kvxrt::KeyEntry &key : file.keys(section)) { ... }
     }
     std::error_code saved = file.closeAndSave(LVI_SAVE_CSUM);   // else closed unsaved

     kvxrt::NamedLock lock("my-lock");
     std::scoped_lock hold(lock);
   @endcode
   @{ */
#ifndef KVXRT_KVXRT_HPP
#define KVXRT_KVXRT_HPP

#include "kvxrt/datafile.hpp"
#include "kvxrt/error.hpp"
#include "kvxrt/lock.hpp"
#include "kvxrt/trace.hpp"

/** @} */

#endif /* KVXRT_KVXRT_HPP */
