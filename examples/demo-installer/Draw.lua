-- Drawing records for the engine's interpreter: every call appends one record to GUIPrimitives
-- (and its text to GUIStringPrimitives); draw() starts a fresh list each pass.
Draw = { fonts = { body = 0, title = 0 }, bitmaps = {} }

Colour = {
  panel = 0x1E2430, panelLight = 0x2A3242, line = 0x3A4558, text = 0xE8ECF2, dim = 0x98A2B3,
  accent = 0x4C9AFF, accentDark = 0x2F6FCC, good = 0x3FBF7F, bad = 0xE5534B, field = 0x141922, bar = 0x10141B,
}

local function put(...)
  local n = GUIPrimitivesN
  local count = select('#', ...)
  for i = 1, count do
    GUIPrimitives[n + i] = (select(i, ...))
  end
  GUIPrimitivesN = n + count
end

function Draw.begin()
  GUIPrimitivesN = 0
  GUIStringPrimitivesN = 0
end

function Draw.rect(iX, iY, iW, iH, iColour, iAlpha)
  put(1002, iX, iY, iW, iH, iColour, iAlpha or 1, 0, 0)
end

function Draw.rounded(iX, iY, iW, iH, iRadius, iColour, iAlpha)
  put(1028, iX, iY, iW, iH, iRadius, 0, iColour, iAlpha or 1)
end

function Draw.frame(iX, iY, iW, iH, iThickness, iColour, iAlpha)
  put(1003, iX, iY, iW, iH, iThickness, iColour, iAlpha or 1, 0)
end

local function textRecord(iOpcode, iX, iY, iW, iH, iText, iFont, iColour, iAlign)
  iText = tostring(iText)
  GUIStringPrimitivesN = GUIStringPrimitivesN + 1
  GUIStringPrimitives[GUIStringPrimitivesN] = iText
  put(iOpcode, iX, iY, iW, iH, iFont or Draw.fonts.body, iColour or Colour.text, 1, iAlign or 0, 0, #iText)
end

-- iAlign: 0 left, 1 centred, 2 right; the text is centred vertically in its box.
function Draw.text(iX, iY, iW, iH, iText, iFont, iColour, iAlign)
  textRecord(1001, iX, iY, iW, iH, iText, iFont, iColour, iAlign)
end

-- Text broken into lines at the box's width, from the box's top down.
function Draw.wrapped(iX, iY, iW, iH, iText, iFont, iColour, iAlign)
  textRecord(1013, iX, iY, iW, iH, iText, iFont, iColour, iAlign)
end

-- Confines what is drawn until the matching Draw.unclip to the box (within any outer clip).
function Draw.clip(iX, iY, iW, iH)
  put(1007, iX, iY, iW, iH, 0, 0, 0, 0)
end

function Draw.unclip()
  put(1008)
end

-- The width of a text in a font, as drawn.
function Draw.textWidth(iText, iFont)
  local ok, width = pcall(cpp.proc, cpp, 'getTextExtent', tostring(iText), iFont or Draw.fonts.body)
  return ok and tonumber(width) or 0
end

-- The height of a text broken into lines at iWidth, as Draw.wrapped draws it.
function Draw.textHeight(iText, iWidth, iFont)
  local ok, _, height = pcall(cpp.proc, cpp, 'getTextExtent', tostring(iText), iFont or Draw.fonts.body, 0, iWidth)
  return ok and tonumber(height) or 0
end

-- iText as it fits into iWidth: whole, or cut after its last word that fits and ended with "...";
-- a first word too long on its own is cut within it, between letters (UTF-8 characters).
function Draw.fitted(iText, iWidth, iFont)
  iText = tostring(iText)
  if Draw.textWidth(iText, iFont) <= iWidth then return iText, false end
  local kept = nil
  for ending in iText:gmatch('()%s') do
    local head = iText:sub(1, ending - 1):gsub('[%s%p]+$', '')
    if head ~= '' then
      if Draw.textWidth(head .. '...', iFont) > iWidth then break end
      kept = head
    end
  end
  if not kept then
    local chars = Utf8.chars(iText)
    local count = #chars
    while count > 0 and Draw.textWidth(table.concat(chars, '', 1, count) .. '...', iFont) > iWidth do
      count = count - 1
    end
    kept = table.concat(chars, '', 1, count)
  end
  return kept .. '...', true
end

function Draw.bitmap(iX, iY, iW, iH, iName, iAlpha)
  local bitmap = Draw.bitmaps[iName]
  if bitmap and bitmap >= 0 then
    put(1000, iX, iY, iW, iH, bitmap, 0, iAlpha or 1, 0x808080)
  end
end

function Draw.load()
  local title = cpp:proc('loadFont', 'app', 'title_font', true)
  if title and title >= 0 then Draw.fonts.title = title end
  for _, name in ipairs({ 'logo', 'check', 'warning' }) do
    Draw.bitmaps[name] = cpp:proc('loadBitmap', 'app', name, true)
  end
end

function Draw.repaint()
  cpp:proc('wantRepaint')
end

-- A pace in bytes per second, rounded to the nearest unit: "800 B/s", "2.0 KB/s" (one decimal
-- under 10 KB/s), "256 KB/s", "1.5 MB/s".
function Draw.pace(iBytesPerSecond)
  local pace = math.max(0, tonumber(iBytesPerSecond) or 0)
  if math.floor(pace + 0.5) < 1024 then return string.format('%d B/s', math.floor(pace + 0.5)) end
  local kilobytes = pace / 1024
  if kilobytes < 9.95 then return string.format('%.1f KB/s', kilobytes) end
  if math.floor(kilobytes + 0.5) < 1024 then return string.format('%d KB/s', math.floor(kilobytes + 0.5)) end
  return string.format('%.1f MB/s', pace / 1048576)
end

-- "12.3 MB", "640 KB", "512 B"
function Draw.bytes(iCount)
  if iCount >= 1048576 then return string.format('%.1f MB', iCount / 1048576) end
  if iCount >= 1024 then return string.format('%d KB', math.floor(iCount / 1024)) end
  return string.format('%d B', iCount)
end
