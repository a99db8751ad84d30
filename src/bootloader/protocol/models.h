#pragma once
// The unit models this program knows (the model table of the upgrader).
namespace commands {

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
