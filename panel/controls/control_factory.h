// The layout builder's tags for the control panel's own controls.
#pragma once

namespace faderdeck {

// Registers the program's tags with the layout builder (exact case; any other
// spelling is not one of them). Called once at start-up, before a layout is
// built; calling it again changes nothing.
void RegisterProgramControls();

}  // namespace faderdeck
