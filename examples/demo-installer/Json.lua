-- A small JSON reader and writer: objects, arrays, strings (with \u escapes below 256), numbers,
-- true, false and null (read as nil). Bad input raises an error that names the position.
Json = {}

local function fail(iText, iAt, iWhat)
  error('JSON: ' .. iWhat .. ' at character ' .. iAt .. ' of ' .. #iText, 0)
end

local function skip(iText, iAt)
  return (iText:find('[^ \t\r\n]', iAt)) or (#iText + 1)
end

local readValue

local function readString(iText, iAt)
  local out = {}
  local i = iAt + 1
  while true do
    local c = iText:sub(i, i)
    if c == '' then fail(iText, i, 'unterminated string') end
    if c == '"' then return table.concat(out), i + 1 end
    if c == '\\' then
      local e = iText:sub(i + 1, i + 1)
      local map = { b = '\b', f = '\f', n = '\n', r = '\r', t = '\t', ['"'] = '"', ['\\'] = '\\', ['/'] = '/' }
      if map[e] then
        out[#out + 1] = map[e]
        i = i + 2
      elseif e == 'u' then
        local code = tonumber(iText:sub(i + 2, i + 5), 16)
        if not code then fail(iText, i, 'bad \\u escape') end
        out[#out + 1] = code < 256 and string.char(code) or '?'
        i = i + 6
      else
        fail(iText, i, 'bad escape')
      end
    else
      out[#out + 1] = c
      i = i + 1
    end
  end
end

function readValue(iText, iAt)
  iAt = skip(iText, iAt)
  local c = iText:sub(iAt, iAt)
  if c == '{' then
    local object = {}
    iAt = skip(iText, iAt + 1)
    if iText:sub(iAt, iAt) == '}' then return object, iAt + 1 end
    while true do
      if iText:sub(iAt, iAt) ~= '"' then fail(iText, iAt, 'expected a name') end
      local name
      name, iAt = readString(iText, iAt)
      iAt = skip(iText, iAt)
      if iText:sub(iAt, iAt) ~= ':' then fail(iText, iAt, 'expected ":"') end
      object[name], iAt = readValue(iText, iAt + 1)
      iAt = skip(iText, iAt)
      local d = iText:sub(iAt, iAt)
      if d == '}' then return object, iAt + 1 end
      if d ~= ',' then fail(iText, iAt, 'expected "," or "}"') end
      iAt = skip(iText, iAt + 1)
    end
  elseif c == '[' then
    local array = {}
    iAt = skip(iText, iAt + 1)
    if iText:sub(iAt, iAt) == ']' then return array, iAt + 1 end
    while true do
      array[#array + 1], iAt = readValue(iText, iAt)
      iAt = skip(iText, iAt)
      local d = iText:sub(iAt, iAt)
      if d == ']' then return array, iAt + 1 end
      if d ~= ',' then fail(iText, iAt, 'expected "," or "]"') end
      iAt = iAt + 1
    end
  elseif c == '"' then
    return readString(iText, iAt)
  elseif iText:sub(iAt, iAt + 3) == 'true' then
    return true, iAt + 4
  elseif iText:sub(iAt, iAt + 4) == 'false' then
    return false, iAt + 5
  elseif iText:sub(iAt, iAt + 3) == 'null' then
    return nil, iAt + 4
  end
  local number = iText:match('^-?%d+%.?%d*[eE]?[-+]?%d*', iAt)
  if not number or number == '' or not tonumber(number) then fail(iText, iAt, 'unexpected text') end
  return tonumber(number), iAt + #number
end

function Json.decode(iText)
  local value, at = readValue(iText, 1)
  if skip(iText, at) <= #iText then fail(iText, at, 'text after the value') end
  return value
end

function Json.quote(iText)
  return '"' .. tostring(iText):gsub('[%c"\\]', function(c) return string.format('\\u%04x', c:byte()) end) .. '"'
end
