#pragma once
// The unit models this program knows (the model table of the upgrader).
namespace commands {

// A unit says its model as a hardware id, the model number less 5000 (the
// bootloader's information, the image header's first byte).
constexpr int MODEL_NUMBER_BASE = 5000;
constexpr int model_number(int hardware_id) { return MODEL_NUMBER_BASE + hardware_id; }

inline bool known_model(int model) {
    switch (model) {
        case 5012:
        case 5024:
        case 5031:
        case 5032:
        case 5047: return true;
        default: return false;
    }
}

}  // namespace commands
