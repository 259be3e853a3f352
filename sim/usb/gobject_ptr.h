#pragma once

#include <glib-object.h>

#include <memory>

namespace kuv::sim::usb {

// Owns one reference to a GObject.
struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace kuv::sim::usb
