#include "daemon/collection_api.h"

#include "platform/omnivel/log.h"

namespace ovd {

namespace {
void not_available() { OVLOG_ERR("collection requests are not available yet\n"); }
}  // namespace

basalt::BSDictionary* copy_collection_config(ovd_state*, const basalt::BSString*) {
  not_available();
  return nullptr;
}
basalt::BSDictionary* copy_collection_extended_info(ovd_state*, const basalt::BSString*) {
  not_available();
  return nullptr;
}
basalt::BSDictionary* copy_collection_ids_and_names(ovd_state*) {
  not_available();
  return nullptr;
}
int set_collection_config(ovd_state*, const basalt::BSDictionary*) {
  not_available();
  return -1;
}
int delete_collection(ovd_state*, const basalt::BSString*) {
  not_available();
  return -1;
}
int reset_collection(ovd_state*, const basalt::BSString*) {
  not_available();
  return -1;
}
int32_t get_collection_status(ovd_state*, const basalt::BSString*) {
  not_available();
  return -1;
}

}  // namespace ovd
