-- The installer makes no sound; the host still wants one output bus.
return { { ["in"] = {}, out = { {"Main Out", "stereo", true, false} } } }
