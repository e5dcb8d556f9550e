-- The engine instance's boot. The installer has no host parameters of its own; its demo drum kit
-- (written into this domain by tools/demo-kit) is scanned here, before AudioBoot.lua makes the
-- drum sampler that plays it. Without the kit the sampler stays silent.
cpp:proc('scanAndManageSamples', { 'app' })
-- The window's scripts start from GUIBoot.lua.
