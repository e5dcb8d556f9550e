-- The demo's drum graph plays on one stereo output bus; nothing comes in.
return { { ["in"] = {}, out = { {"Main Out", "stereo", true, false} } } }
