-- The demo's audio graph. A MIDI player sends a clock every sixteenth note (120 BPM); a Lua MIDI
-- processor steps through the pattern of "DemoPattern.csv" (16 steps, "step,note,velocity") on each
-- clock and plays its hits on the drum sampler, whose kit tools/demo-kit writes into this domain.
-- The kit's sound goes through a plug chain (high and low cut), a compressor and a width control
-- to the peak meter the window draws ("Meter_MeasuredPeakL" / "R"), and out.
local kStepsPerBar = 16
local kTicksPerStep = 480 -- the sequencer counts 1920 ticks per quarter note

local kit = [[
OutPortName	Channels
Main	2	MainL	MainR
---
KPSlotName	VoiceStealingGroup	MonoMix	OH_L	OH_R
Kick	A	MainL	MainL	MainR
Snare	B	MainR	MainL	MainR
Hat	C	MainR	MainL	MainR
---
Note	Slot	Stroke
36	Kick	HIT
38	Snare	HIT
42	Hat	HIT
]]
local kitPieces = { Kick = 901, Snare = 902, Hat = 903 }

local chain = 'stereo,plug\tparam\tvalue\nhp12\tfreq\t30\nlp12\tfreq\t16000\n'

-- The hits of each step as Lua source for the processor's own state.
local function patternSource()
  local text = cpp:getTextResource('app', 'DemoPattern.csv', true)
  local steps = {}
  for step, note, velocity in text:gmatch('(%d+),(%d+),(%d+)') do
    step = tonumber(step)
    if step >= kStepsPerBar then error('DemoPattern.csv: step ' .. step .. ' lies beyond the bar', 0) end
    steps[step] = (steps[step] or '') .. string.format('{%d,%d},', tonumber(note), tonumber(velocity))
  end
  local rows = {}
  for step = 0, kStepsPerBar - 1 do
    rows[#rows + 1] = string.format('[%d]={%s},', step, steps[step] or '')
  end
  return 'local hits = {' .. table.concat(rows) .. '}\n'
end

local stepper = patternSource() .. [[
local step = -1
function process(offset, status, data1, data2, byte5)
  if status ~= 248 then return end
  step = (step + 1) % ]] .. kStepsPerBar .. [[

  local due = hits[step]
  for i = 1, #due do
    cpp:proc('pushMidiEvent', offset, 144, due[i][1], due[i][2], 0)
  end
end
]]

-- Settings the blocks read when they are made.
cpp:create('Clock_LengthPPQ', kTicksPerStep)
cpp:create('Clock_TempoBPM', 120)
for slot, piece in pairs(kitPieces) do
  cpp:create('Drums_' .. slot .. '_KPSelection', piece)
end

cpp:proc('createBlock', 'Clock', 'cMidiPlayer', 'MidiClock', 'Clock_')
cpp:proc('createBlock', 'Steps', 'cLuaMidiProcessor', stepper, 'Steps_')
cpp:proc('createBlock', 'Drums', 'cPWSampler', kit, 'Drums_')
cpp:proc('createBlock', 'Chain', 'cPlugChain', chain, 'Chain_')
cpp:proc('createBlock', 'Comp', 'cSimpleComp', '', 'Comp_')
cpp:proc('createBlock', 'Width', 'cStereoWidth', '', 'Width_')
cpp:proc('createBlock', 'Meter', 'cPeakMeasure', '', 'Meter_')

cpp:proc('connect', 'Clock.outMidi', 'Steps.inMidi')
cpp:proc('connect', 'Steps.outMidi', 'Drums.inMidi')
cpp:proc('connect', 'Drums.Main', 'Chain.in')
cpp:proc('connect', 'Chain.out', 'Comp.in')
cpp:proc('connect', 'Comp.out', 'Width.in')
cpp:proc('connect', 'Width.out', 'Meter.in')
cpp:proc('connect', 'Meter.out', 'outAudio')
