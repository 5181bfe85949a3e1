/*
 * Registers the network layer's six classes with the runtime on the first call and hands out their
 * ids; the class table must keep the order of the enum, whose values index it.
 */
#include "platform/basaltnet/net_types.h"

namespace ovd::basaltnet {

basalt::BSTypeID net_type_id(net_type type) {
  static const basalt::BSRuntimeClass kClasses[kNetTypeCount] = {
      {0, "BSURLRequest", nullptr},      {0, "BSURLResponse", nullptr},
      {0, "BSURLConnection", nullptr},   {0, "BSConnectionBinding", nullptr},
      {0, "BSReadStream", nullptr},      {0, "BSHTTPServerRequest", nullptr},
  };
  static const auto ids = [] {
    struct table {
      basalt::BSTypeID id[kNetTypeCount];
    } t{};
    for (int i = 0; i < kNetTypeCount; ++i) t.id[i] = basalt::bs_runtime_register_class(&kClasses[i]);
    return t;
  }();
  return ids.id[type];
}

}  // namespace ovd::basaltnet
