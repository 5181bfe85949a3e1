// The file-transfer engine: moves file data between peers apart from the metadata.
#pragma once

namespace ovd::omnivel {

struct ftr_engine;

// Makes the engine's own state durable; called before each periodic commit of the item-info db.
// 0, or -1. Not available yet: the engine comes with the transfer subsystem.
int ftr_flush(ftr_engine* engine);

}  // namespace ovd::omnivel
