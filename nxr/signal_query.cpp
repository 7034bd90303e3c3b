// Named signal queries, answered from the record.
#include <stdexcept>

#include "nxr/nxr.h"

float NXR::Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
  throw std::out_of_range("数据未就绪");
}
