-- Texts the user types are UTF-8: these count, split and check them by characters, never by bytes.
-- Only well-formed sequences count as characters (no overlong forms, no surrogates, nothing above
-- U+10FFFF); a stray byte is a character of its own, so nothing is ever lost or merged.
Utf8 = {}

-- The byte length of the character that starts at iAt, 1 for a byte that starts none.
local function sequenceLength(iText, iAt)
  local first, second = iText:byte(iAt, iAt + 1)
  local length = first < 0x80 and 1 or first >= 0xF0 and 4 or first >= 0xE0 and 3 or first >= 0xC2 and 2 or 0
  if length <= 1 or first > 0xF4 then return 1 end
  for at = iAt + 1, iAt + length - 1 do
    local byte = iText:byte(at)
    if not byte or byte < 0x80 or byte > 0xBF then return 1 end
  end
  -- Overlong three and four byte forms, UTF-16 surrogates and code points above U+10FFFF.
  if (first == 0xE0 and second < 0xA0) or (first == 0xED and second > 0x9F) or (first == 0xF0 and second < 0x90) or
     (first == 0xF4 and second > 0x8F) then
    return 1
  end
  return length
end

-- The characters of iText, in order.
function Utf8.chars(iText)
  local chars, at = {}, 1
  while at <= #iText do
    local length = sequenceLength(iText, at)
    chars[#chars + 1] = iText:sub(at, at + length - 1)
    at = at + length
  end
  return chars
end

function Utf8.length(iText) return #Utf8.chars(iText) end

-- The code point of one well-formed character, else nil.
local function codePoint(iChar)
  if #iChar == 0 or sequenceLength(iChar, 1) ~= #iChar then return nil end
  local first = iChar:byte(1)
  if #iChar == 1 then return first < 0x80 and first or nil end
  local value = first % (2 ^ (7 - #iChar))
  for at = 2, #iChar do value = value * 64 + iChar:byte(at) % 64 end
  return value
end

-- Whether iKey is one character that types into a text: no control character (C0, DEL, C1).
function Utf8.isTyped(iKey)
  local code = codePoint(iKey or '')
  return code ~= nil and code >= 32 and not (code >= 127 and code < 160)
end

-- The characters of iText that type into a field, up to its first line break.
function Utf8.typedLine(iText)
  local kept = {}
  for _, char in ipairs(Utf8.chars(tostring(iText or ''))) do
    if char == '\n' or char == '\r' then break end
    if Utf8.isTyped(char) then kept[#kept + 1] = char end
  end
  return kept
end
