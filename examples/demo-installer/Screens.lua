-- The two screens (sign-in and products), their layout, input and drawing. Layout is in window
-- units of a 720 x 480 window; buttons are laid out once per change and hit-tested on a press.
Screens = { screen = 'signin', user = '', password = '', focus = 'user', buttons = {}, mouseWasDown = false,
            highlight = nil, lastRepaint = 0 }

local kWidth, kHeight = 720, 480
local kRowTop, kRowHeight = 76, 68
local kFieldX, kFieldW = 250, 220

-- ---- The product list's scrolling: rows move under a viewport between the header and the status
-- bar; the bar sits in the right margin. Scroll positions are in window units.

local kListTop, kListBottom = 60, 392
local kBarX, kBarW, kBarMinThumb = 711, 6, 24
-- Per unit of MouseWheelY; one notch of a wheel is a little over half a unit.
local kWheelPixels = 68
Screens.scroll = 0

local function viewportHeight() return kListBottom - kListTop end
local function listHeight() return (kRowTop - kListTop) + #Catalogue.products * kRowHeight + 8 end
local function maxScroll() return math.max(0, listHeight() - viewportHeight()) end
-- A row's top in content units (scroll 0) and on screen.
local function rowOrigin(iIndex) return kRowTop + (iIndex - 1) * kRowHeight end
local function rowTop(iIndex) return rowOrigin(iIndex) - Screens.scroll end
-- A row's box spans rowTop + 6 to rowTop + kRowHeight - 4.
local function rowWhollyVisible(iIndex)
  local top = rowTop(iIndex)
  return top + 6 >= kListTop and top + kRowHeight - 4 <= kListBottom
end

local function publishList()
  local first, last = 0, 0
  for index = 1, #Catalogue.products do
    if rowWhollyVisible(index) then
      if first == 0 then first = index end
      last = index
    end
  end
  modelPublish('ProductListRows', #Catalogue.products)
  modelPublish('ProductListScroll', Screens.scroll)
  modelPublish('ProductListFirstRow', first)
  modelPublish('ProductListLastRow', last)
end

function Screens.scrollTo(iPixels)
  local scroll = math.max(0, math.min(maxScroll(), math.floor(iPixels + 0.5)))
  if scroll ~= Screens.scroll then
    Screens.scroll = scroll
    Draw.repaint()
  end
  publishList()
end

-- Scrolls as little as shows the row whole.
function Screens.scrollToRow(iIndex)
  if rowTop(iIndex) + 6 < kListTop then
    Screens.scrollTo(rowOrigin(iIndex) - kRowTop)
  elseif rowTop(iIndex) + kRowHeight - 4 > kListBottom then
    Screens.scrollTo(rowOrigin(iIndex) + kRowHeight + 8 - kListBottom)
  else
    publishList()
  end
end

-- The bar's thumb: top and height on screen, and the track's free run; nil when all rows fit.
local function thumb()
  local range = maxScroll()
  if range == 0 then return nil end
  local trackTop, trackHeight = kListTop + 4, viewportHeight() - 8
  local height = math.max(kBarMinThumb, math.floor(trackHeight * viewportHeight() / listHeight()))
  local run = trackHeight - height
  return trackTop + math.floor(run * Screens.scroll / range + 0.5), height, run
end

local function pressBar(iY)
  local top, height = thumb()
  if not top then return end
  if iY >= top and iY < top + height then
    Screens.drag = { y = iY, scroll = Screens.scroll }
  elseif iY < top then
    Screens.scrollTo(Screens.scroll - (viewportHeight() - kRowHeight))
  else
    Screens.scrollTo(Screens.scroll + (viewportHeight() - kRowHeight))
  end
end

local function dragBar(iY)
  local _, _, run = thumb()
  if not run or run <= 0 then return end
  Screens.scrollTo(Screens.drag.scroll + (iY - Screens.drag.y) * maxScroll() / run)
end

local function drawBar()
  local top, height = thumb()
  if not top then return end
  Draw.rounded(kBarX, kListTop + 4, kBarW, viewportHeight() - 8, 3, Colour.bar)
  Draw.rounded(kBarX, top, kBarW, height, 3, Screens.drag and Colour.accent or Colour.line)
end

-- Keys that move the list, as the window reports them; the page keys scroll all but one row.
local kListKeys = {
  Key_Down = kRowHeight, Key_Up = -kRowHeight,
  ['page down'] = kListBottom - kListTop - kRowHeight, ['page up'] = kRowHeight - (kListBottom - kListTop),
  ['end'] = math.huge, home = -math.huge,
}

local function show(iScreen)
  Screens.screen = iScreen
  Screens.confirm = nil
  -- Both screens take keys: the sign-in its fields, the products screen the list's scrolling.
  pcall(cpp.proc, cpp, 'grabKeyboardFocus')
  Draw.repaint()
end

-- A field that gains the focus has its whole text selected, as one filled from the last run is:
-- what is typed then replaces it, Backspace and Delete clear it, a caret key keeps it.
Screens.selected = {}
local function moveFocus(iField)
  if Screens.focus ~= iField then Screens.selected[iField] = Screens[iField] ~= '' or nil end
  Screens.focus = iField
end
function Screens.focusField(iField)
  if Screens.focus == iField then Screens.selected[iField] = nil end
  moveFocus(iField)
  pcall(cpp.proc, cpp, 'grabKeyboardFocus')
end

local function setError(iText)
  logShown(iText)
  Installer.error = iText or ''
  Installer.message = ''
  Draw.repaint()
end

-- What a link to iId says once the catalogue is read.
local function linkText(iId)
  local product = Catalogue.find(iId)
  if product then return 'Opened from a link: ' .. product.name end
  return 'The link names a product the catalogue does not have ("' .. iId .. '").'
end

-- What a link to a product not listed says while the server cannot be reached.
local function offlineLinkText(iId)
  local name = Catalogue.keptName(iId)
  if name then
    return 'Opened from a link: ' .. name .. ' is not installed, and installing it needs the server. Refresh ' ..
           'tries again.'
  end
  return 'The link names a product the catalogue last read does not have ("' .. iId .. '"). Refresh reads the ' ..
         'catalogue again.'
end

-- A notice that leaves the status box to what it shows (an install's progress, the failure of a
-- start without the server): a strip at the foot of the list until the next press or link.
-- iKind 'info' tells no problem (a selected row's name beside an install's progress).
Screens.notice = nil
function Screens.showNotice(iText, iKind)
  Screens.notice, Screens.noticeKind = iText, iKind
  logShown(iText, 'notice')
  Draw.repaint()
end

-- While the catalogue is read: what of it has come, and at what pace over the last two seconds, as a
-- download tells its own (the request publishes its bytes as "Catalogue_BytesReceived").
local kReadPaceWindow = 2000
local function tellCatalogueRead(iNow)
  local reading = Screens.catalogueRead
  if not reading then return end
  local received = tonumber(modelGetIfMade('Catalogue_BytesReceived')) or 0
  local samples = reading.samples
  if received < (samples[#samples] and samples[#samples].bytes or 0) then samples = {} end  -- a new try
  samples[#samples + 1] = { time = iNow, bytes = received }
  while #samples > 2 and iNow - samples[2].time >= kReadPaceWindow do table.remove(samples, 1) end
  reading.samples = samples
  if received <= 0 then return end
  local span = iNow - samples[1].time
  local pace = span >= 1000 and ((received - samples[1].bytes) * 1000 / span) or nil
  Installer.message = 'Reading the catalogue from ' .. Catalogue.serverUrl() .. ': ' .. Draw.bytes(received) ..
                      ' so far' .. (pace and (', ' .. Draw.pace(pace)) or '')
end

local function loadCatalogue()
  Installer.message = 'Reading the catalogue from ' .. Catalogue.serverUrl()
  -- While the server is away that stays told above this message, until the read finds it.
  Installer.error = ''
  Screens.catalogueRead = { samples = {} }
  Catalogue.refresh(function()
    Screens.catalogueRead = nil
    -- The rows of products it does not list are no offer.
    local offered = 0
    for _, product in ipairs(Catalogue.products) do offered = offered + (product.unlisted and 0 or 1) end
    Installer.message = offered .. (offered == 1 and ' product' or ' products') .. ' offered by ' .. Catalogue.serverUrl()
    show('products')
    local _, linked = Catalogue.find(Screens.highlight or '')
    if linked then Screens.scrollToRow(linked) else Screens.scrollTo(Screens.scroll) end
    if Screens.linkPending then
      Screens.linkPending = nil
      Screens.notice = nil
      if linked then Installer.message = linkText(Screens.highlight) else setError(linkText(Screens.highlight)) end
    end
    Sharing.start()
    Installer.resumePending()
  end, function(iProblem, iExpired)
    Screens.catalogueRead = nil
    if iExpired then
      Catalogue.signOut()
      show('signin')
      return setError(iProblem)
    end
    -- A server lost during the session leaves its rows as last seen; at a start without it the
    -- installed products stay listed (and can be uninstalled) from the catalogue last read.
    local seen = Catalogue.loseServer()
    local kept = not seen and Catalogue.useKept()
    -- A link that came before is told beside the failure; the next catalogue read tells it again.
    if Screens.linkPending and not Catalogue.find(Screens.highlight or '') then
      Screens.showNotice(offlineLinkText(Screens.highlight))
    end
    if seen or kept then
      Screens.scrollTo(Screens.scroll)
      Catalogue.awayText = iProblem .. (seen and ' The list shows the products as last seen; ' or
                                        ' Your installed products are listed as last read; ') ..
                           'installs, updates and repairs need the server. Refresh tries again.'
      return setError(Catalogue.awayText)
    end
    setError(iProblem .. ' Refresh tries again.')
  end)
  Draw.repaint()
end

local function submitSignIn()
  if Jobs.busy() then return end
  if Screens.user == '' or Screens.password == '' then
    return setError('Enter your user name and password.')
  end
  Installer.message = 'Signing in...'
  Installer.error = ''
  Catalogue.signIn(Screens.user, Screens.password, function(iUserId, iUserName, iToken)
    Screens.password = ''
    Catalogue.signedIn(iUserId, iUserName, iToken)
    cpp:saveTextResource('user', 'Settings/last_user.txt', true, iUserName .. '\n', false)
    loadCatalogue()
  end, function(iProblem, iRefused)
    -- The password is typed again, never added to: a refused one is cleared, one that could not be
    -- sent is selected, so that typing replaces it and Return sends it again.
    if iRefused then Screens.password, Screens.caret.password = '', 0 end
    Screens.focus = 'password'
    Screens.selected.password = Screens.password ~= '' or nil
    setError(iProblem)
  end)
  Draw.repaint()
end

-- ---- Layout

local function button(iId, iX, iY, iW, iH, iLabel, iAction, iStyle)
  Screens.buttons[#Screens.buttons + 1] = { id = iId, x = iX, y = iY, w = iW, h = iH, label = iLabel,
                                            action = iAction, style = iStyle or 'primary' }
end

-- A button of a row: it scrolls with the list and takes presses only inside the list's viewport.
local function rowButton(...)
  button(...)
  Screens.buttons[#Screens.buttons].inList = true
end

-- Whether a kept download of iEntry has the rest to come: a whole one has nothing to resume.
local function resumesDownload(iProduct, iEntry)
  local part, entry, size = Installer.keptPart(iProduct)
  return part ~= nil and entry == iEntry and size < (tonumber(entry.size) or 0)
end

local function layout()
  Screens.buttons = {}
  if Screens.screen == 'signin' then
    button('field_user', kFieldX, 190, kFieldW, 28, '', function() Screens.focusField('user') end, 'field')
    button('field_password', kFieldX, 250, kFieldW, 28, '', function() Screens.focusField('password') end, 'field')
    button('signin', kFieldX, 300, kFieldW, 32, 'Sign in', submitSignIn)
    return
  end
  local idle = not Installer.busy() and not Jobs.busy()
  button('refresh', 510, 16, 90, 26, 'Refresh', function() if idle then loadCatalogue() end end, 'secondary')
  Screens.buttons[#Screens.buttons].disabled = not idle
  button('signout', 610, 16, 90, 26, 'Sign out', function()
    if Installer.busy() then return end
    Catalogue.signOut()
    Installer.error = ''
    Installer.message = 'Signed out. Sign in with the account of ' .. Catalogue.serverUrl()
    show('signin')
  end, 'secondary')
  Screens.buttons[#Screens.buttons].disabled = Installer.busy()
  if Installer.cancellable() then
    button('cancel', 600, 425, 100, 20, 'Cancel', Installer.cancel, 'secondary')
    Screens.buttons[#Screens.buttons].active = true
    Screens.buttons[#Screens.buttons].inStatus = true
  end
  Screens.rowRoom = {}
  for index, product in ipairs(Catalogue.products) do
    local y = rowTop(index) + 18
    local firstButton = #Screens.buttons + 1
    local installed = Installer.installedVersion(product.id)
    local latest = Catalogue.latest(product)
    -- A download kept to resume from can be discarded, to free its space; while one is kept it
    -- takes the place of Uninstall.
    local kept = not Installer.busy() and Installer.keptPart(product)
    if kept then
      rowButton('discard_' .. product.id, installed and 410 or 500, y, 80, 30, 'Discard',
                function() Installer.discard(product) end, 'secondary')
    end
    if Screens.confirm == product.id and installed then
      -- "Keep" takes the place of "Uninstall", so a double click keeps the product.
      rowButton('keep_' .. product.id, 410, y, 80, 30, 'Keep', function() Screens.confirm = nil end, 'secondary')
      rowButton('confirm_uninstall_' .. product.id, 590, y, 110, 30, 'Uninstall', function()
        Screens.confirm = nil
        Installer.uninstall(product)
      end, 'danger')
    elseif product.unlisted then
      -- No catalogue offers it: nothing to install, update or repair it from.
    elseif not installed and not Catalogue.offline then
      -- A kept download of the latest version is resumed, and the button says so.
      local resumes = kept and resumesDownload(product, latest)
      rowButton('install_' .. product.id, 590, y, 110, 30, resumes and 'Resume' or 'Install',
                function() Installer.install(product, latest) end)
    elseif installed and not Catalogue.offline then
      if latest and latest.version > installed then
        local resumes = kept and resumesDownload(product, latest)
        rowButton('update_' .. product.id, 590, y, 110, 30, resumes and 'Resume update' or 'Update to ' .. latest.version,
                  function() Installer.install(product, latest) end)
      end
      rowButton('repair_' .. product.id, 500, y, 80, 30, 'Repair', function() Installer.repair(product) end,
                'secondary')
    end
    if installed and Screens.confirm ~= product.id then
      if not kept then
        rowButton('uninstall_' .. product.id, 410, y, 80, 30, 'Uninstall', function()
          if not Installer.busy() then Screens.confirm = product.id end
        end, 'secondary')
      end
    end
    -- The row's texts end where its leftmost button begins.
    local left = kWidth - 12
    for at = firstButton, #Screens.buttons do left = math.min(left, Screens.buttons[at].x) end
    Screens.rowRoom[product.id] = left
  end
end

-- ---- Input

local function press(iX, iY)
  -- A press puts the notice away; one on the notice itself does nothing else.
  if Screens.notice then
    local top = Screens.noticeTop or kListBottom
    Screens.notice = nil
    Draw.repaint()
    if iY >= top and iY < kListBottom then return end
  end
  layout()
  local inViewport = iY >= kListTop and iY < kListBottom
  if Screens.screen == 'products' and inViewport and iX >= kBarX - 3 then
    pressBar(iY)
    return
  end
  for _, b in ipairs(Screens.buttons) do
    if iX >= b.x and iX < b.x + b.w and iY >= b.y and iY < b.y + b.h and (inViewport or not b.inList) then
      b.action()
      Draw.repaint()
      return
    end
  end
  if Screens.screen == 'products' and inViewport and iX >= 12 and iX < kWidth - 12 then
    for index, product in ipairs(Catalogue.products) do
      local top = rowTop(index)
      if iY >= top + 6 and iY < top + kRowHeight - 4 then return Screens.selectRow(product) end
    end
  end
end

-- The caret of a text field: the number of characters before it. Texts are UTF-8 and are edited
-- by characters.
local kFieldMaxChars = 254
Screens.caret, Screens.fieldStart = {}, {}
function Screens.caretOf(iField)
  local length = Utf8.length(Screens[iField])
  local caret = math.max(0, math.min(length, Screens.caret[iField] or length))
  Screens.caret[iField] = caret
  return caret
end

-- The key's text as typed into a field (JUCE names the space bar), or nil for a key that types nothing.
local function typed(iKey)
  if iKey == 'Key_Space' then return ' ' end
  if Utf8.isTyped(iKey) then return iKey end
end

-- The Delete key: JUCE gives its character (DEL), or its description.
local function isDelete(iKey)
  return iKey == '\127' or iKey == 'delete' or iKey == 'Delete'
end

-- Ctrl+V: JUCE gives the control character the key makes, or the key's description.
local function isPaste(iKey)
  return iKey == '\22' or iKey:lower() == 'ctrl + v'
end

-- Puts iChars at the caret of iField (over the whole text when it is selected), as many as the
-- field takes.
local function insert(iField, iChars, iReplace)
  local chars = iReplace and {} or Utf8.chars(Screens[iField])
  local caret = iReplace and 0 or Screens.caretOf(iField)
  local room = kFieldMaxChars - #chars
  local added = {}
  for index = 1, math.min(room, #iChars) do added[index] = iChars[index] end
  Screens[iField] = table.concat(chars, '', 1, caret) .. table.concat(added) .. table.concat(chars, '', caret + 1)
  Screens.caret[iField] = caret + #added
end

function keyEvent(iKind)
  if iKind ~= 'keyDown' and iKind ~= 'keyRepeat' then return false end
  local key = modelGet('KeyEventData')
  if Screens.screen ~= 'signin' then
    if key == 'Key_Escape' and Screens.confirm then
      Screens.confirm = nil
      Draw.repaint()
      return true
    end
    local step = kListKeys[key]
    if not step then return false end
    Screens.scrollTo(Screens.scroll + step)
    return true
  end
  local field = Screens.focus
  local chars, caret = Utf8.chars(Screens[field]), Screens.caretOf(field)
  local selected = Screens.selected[field]
  Screens.selected[field] = nil
  local text = typed(key)
  if key == 'Key_Return' then
    submitSignIn()
  elseif key == '\t' or key == 'Key_Tab' or key == 'tab' then
    moveFocus(field == 'user' and 'password' or 'user')
  elseif selected and (key == '\b' or key == 'backspace' or key == 'Backspace' or isDelete(key)) then
    Screens[field], Screens.caret[field] = '', 0
  elseif isPaste(key) then
    local ok, pasted = pcall(cpp.proc, cpp, 'getTextFromClipboard')
    if not ok then cpp:trace('nothing pasted: ' .. tostring(pasted)) end
    insert(field, ok and Utf8.typedLine(pasted) or {}, selected)
  elseif text then
    -- Long enough for any address; the field scrolls.
    insert(field, { text }, selected)
  elseif key == '\b' or key == 'backspace' or key == 'Backspace' then
    if caret > 0 then
      table.remove(chars, caret)
      Screens[field], Screens.caret[field] = table.concat(chars), caret - 1
    end
  elseif isDelete(key) then
    if caret < #chars then
      table.remove(chars, caret + 1)
      Screens[field] = table.concat(chars)
    end
  elseif key == 'Key_Left' then
    Screens.caret[field] = math.max(0, caret - 1)
  elseif key == 'Key_Right' then
    Screens.caret[field] = math.min(#chars, caret + 1)
  elseif key == 'home' or key == 'Home' then
    Screens.caret[field] = 0
  elseif key == 'end' or key == 'End' then
    Screens.caret[field] = #chars
  else
    return false
  end
  Draw.repaint()
  return true
end

-- A second start's deep link: "qvr-onlineinstall-product=<id>" shows that product.
local function followLink(iLink)
  local id = iLink:match('^qvr%-onlineinstall%-product=([%w%-_]+)')
  if not id then return end
  Screens.highlight = id
  local product, index = Catalogue.find(id)
  if product then Screens.scrollToRow(index) end
  Screens.notice = nil
  -- During an install its progress stays in the status box; the frame shows the linked row, a
  -- notice an unknown product.
  if Installer.busy() then
    if not product then Screens.showNotice(linkText(id)) end
    return Draw.repaint()
  end
  -- Without the server its failure stays in sight (also when no installed product could be
  -- listed); a product not listed is told beside it, and again once the catalogue is read.
  local unreachable = Catalogue.offline or (Screens.screen == 'products' and not Catalogue.loaded and
                                            not Jobs.busy() and Installer.error ~= '')
  if unreachable then
    if not product then
      Screens.linkPending = true
      Screens.showNotice(offlineLinkText(id))
    end
    return Draw.repaint()
  end
  Installer.error = ''
  if not Catalogue.loaded then
    if product then
      Installer.message = linkText(id)
    else
      Screens.linkPending = true
      Installer.message = 'Opened from a link: its product is shown once the catalogue is read.'
    end
  elseif product then
    Installer.message = linkText(id)
  else
    setError(linkText(id))
  end
  Draw.repaint()
end

-- Each input event is flushed on its own, so every press arrives here while the button is down.
local kMouseHook, kWheelHook, kPointerHook = 1, 2, 3
Screens.wheel = 0
function luaModelChange(iUserId)
  if iUserId == kMouseHook then
    if modelGet('MouseDown') == 1 then
      press(modelGet('MouseX'), modelGet('MouseY'))
    elseif Screens.drag then
      Screens.drag = nil
      Draw.repaint()
    end
  elseif iUserId == kWheelHook then
    -- The Model keeps the wheel's sum; the list moves by what it turned since.
    local wheel = modelGet('MouseWheelY') or 0
    local turned = wheel - Screens.wheel
    Screens.wheel = wheel
    if Screens.screen == 'products' then Screens.scrollTo(Screens.scroll + turned * kWheelPixels) end
  elseif iUserId == kPointerHook and Screens.drag then
    dragBar(modelGet('MouseY'))
  end
end

function idle()
  local link = modelGet('URLMessage')
  if link and link ~= '' then
    modelSet('URLMessage', '')
    followLink(link)
  end
  local busy = Jobs.poll()
  local now = cpp:proc('getMSTime')
  tellCatalogueRead(now)
  if Installer.tick() or busy then
    if now - Screens.lastRepaint > 100 then
      Screens.lastRepaint = now
      Draw.repaint()
    end
  end
  Screens.followMeter(now)
end

function closeApp()
  Installer.cancelForQuit()
  Sharing.stop()
  cpp:saveTextResource('user', 'Settings/installer.txt', true,
                       'screen=' .. Screens.screen .. '\nhighlight=' .. tostring(Screens.highlight or '') .. '\n', false)
end

-- ---- Drawing

local function drawButton(b)
  if b.style == 'field' then return end
  local colour = b.style == 'primary' and Colour.accent or b.style == 'danger' and Colour.bad or Colour.panelLight
  -- A button that does nothing now looks so: flat, its label dimmed.
  local disabled = b.disabled or ((Installer.busy() or Jobs.busy()) and not b.active)
  if disabled then colour = Colour.line end
  Draw.rounded(b.x, b.y, b.w, b.h, 6, colour)
  Draw.text(b.x, b.y, b.w, b.h, b.label, Draw.fonts.body, disabled and Colour.dim or Colour.text, 1)
end

-- A text wider than its field scrolls so that the caret stays in sight, showing as much of the
-- text as fits.
local kCaretW = 2
-- iChars[iFrom..iTo] as one text.
local function span(iChars, iFrom, iTo) return table.concat(iChars, '', iFrom, math.min(iTo, #iChars)) end
local function visibleStart(iField, iChars, iCaret, iWidth)
  local start = math.max(1, math.min(Screens.fieldStart[iField] or 1, iCaret + 1))
  while start <= iCaret and Draw.textWidth(span(iChars, start, iCaret)) + 1 + kCaretW > iWidth do start = start + 1 end
  while start > 1 and Draw.textWidth(span(iChars, start - 1, #iChars)) + 1 + kCaretW <= iWidth do start = start - 1 end
  Screens.fieldStart[iField] = start
  return start
end

local function drawField(iField, iY, iLabel, iValue, iFocused)
  -- Measured and cut by characters, as the engine draws them: one glyph a letter.
  local chars = Utf8.chars(iValue)
  Draw.text(kFieldX, iY - 22, kFieldW, 18, iLabel, Draw.fonts.body, Colour.dim, 0)
  Draw.rounded(kFieldX, iY, kFieldW, 28, 4, Colour.field)
  Draw.frame(kFieldX, iY, kFieldW, 28, 1, iFocused and Colour.accent or Colour.line)
  local inner, left = kFieldW - 16, kFieldX + 8
  local caret = Screens.caretOf(iField)
  local start = visibleStart(iField, chars, caret, inner)
  local last = #chars
  while last >= start and Draw.textWidth(span(chars, start, last)) > inner do last = last - 1 end
  local shown = span(chars, start, last)
  if iFocused and Screens.selected[iField] then
    Draw.rect(kFieldX + 7, iY + 5, math.min(Draw.textWidth(shown) + 2, inner + 2), 18, Colour.accentDark)
  end
  Draw.text(left, iY, inner, 28, shown, Draw.fonts.body, Colour.text, 0)
  if iFocused then
    -- Before the first letter shown the caret stands left of it, never over it.
    local before = span(chars, start, caret)
    local x = before == '' and left - kCaretW - 1 or math.min(left + Draw.textWidth(before) + 1, left + inner - kCaretW)
    Draw.rect(x, iY + 6, kCaretW, 16, Colour.accent)
  end
end

local function drawHeader()
  Draw.rect(0, 0, kWidth, 56, Colour.panel)
  Draw.rect(0, 56, kWidth, 1, Colour.line)
  Draw.bitmap(14, 8, 40, 40, 'logo')
  Draw.text(64, 8, 400, 40, 'QVR Online Installer', Draw.fonts.title, Colour.text, 0)
  if Screens.screen == 'products' and Catalogue.userName then
    local label = 'Signed in as '
    local name = Draw.fitted(Catalogue.userName, 220 - Draw.textWidth(label))
    Draw.text(280, 16, 220, 26, label .. name, Draw.fonts.body, Colour.dim, 2)
  end
end

-- Every text wraps within the box and is never cut. A failure has the whole box. Any other text
-- sits at the foot of the box and reaches as high up as it needs: a running operation's under its
-- bar, over the line of its percentage when it needs that line too.
local function drawStatus()
  local top = 392
  Draw.rect(0, top, kWidth, kHeight - top, Colour.panel)
  Draw.rect(0, top, kWidth, 1, Colour.line)
  local operation = Installer.operation
  local failure = Installer.failureText()
  local failed = failure ~= ''
  -- Texts end where the box's buttons (Cancel) begin.
  local right = 700
  for _, b in ipairs(Screens.buttons) do
    if b.inStatus then right = math.min(right, b.x - 10) end
  end
  local textTop = top + 52
  if not failed then
    local highest = operation and top + 36 or top + 12
    textTop = math.max(highest, math.min(textTop, kHeight - 2 - Draw.textHeight(Installer.message, right - 20)))
  end
  if operation and (operation.phase == 'download' or operation.phase == 'wait' or operation.phase == 'unpack' or
                    operation.phase == 'move' or operation.phase == 'remove' or operation.phase == 'clear') then
    local fraction = math.max(0, math.min(1, operation.progress or 0))
    Draw.rounded(20, top + 16, 680, 14, 7, Colour.bar)
    if fraction > 0 then Draw.rounded(20, top + 16, math.max(14, 680 * fraction), 14, 7, Colour.accent) end
    if textTop >= top + 52 then
      local percent = string.format('%d%%', math.floor(fraction * 100 + 0.5))
      Draw.text(20, top + 36, 200, 20, percent, Draw.fonts.body, Colour.text, 0)
      -- While it waits for the server there is no speed to show.
      if operation.speed and not operation.waiting then
        local pace = Draw.pace(operation.speed)
        logShown(pace, 'pace')
        Draw.text(380, top + 36, 200, 20, pace, Draw.fonts.body, Colour.dim, 2)
      end
    end
  end
  if failed then
    Draw.bitmap(20, top + 12, 20, 20, 'warning')
    Draw.wrapped(46, top + 12, right - 46, kHeight - top - 14, failure, Draw.fonts.body, Colour.bad, 0)
    -- What happened while the server is away is told under its absence.
    if Installer.error == '' and Installer.message ~= '' then
      local below = top + 14 + Draw.textHeight(failure, right - 46)
      Draw.wrapped(46, below, right - 46, kHeight - below, Installer.message, Draw.fonts.body, Colour.dim, 0)
    end
  else
    Draw.wrapped(20, textTop, right - 20, kHeight - textTop, Installer.message, Draw.fonts.body, Colour.dim, 0)
  end
end

local function drawSignIn()
  Draw.rounded(220, 100, 280, 260, 10, Colour.panel)
  Draw.text(220, 116, 280, 30, 'Sign in to your account', Draw.fonts.title, Colour.text, 1)
  drawField('user', 190, 'User name', Screens.user, Screens.focus == 'user')
  drawField('password', 250, 'Password', string.rep('*', Utf8.length(Screens.password)), Screens.focus == 'password')
end

local function drawRow(iProduct, iY)
  local installed = Installer.installedVersion(iProduct.id)
  local highlighted = Screens.highlight == iProduct.id
  local operation = Installer.operation
  local running = operation and operation.product.id == iProduct.id
  -- The frame alone marks a linked row, so that its grey buttons keep their shape.
  Draw.rounded(12, iY + 6, kWidth - 24, kRowHeight - 10, 8, Colour.panel)
  if highlighted then Draw.frame(12, iY + 6, kWidth - 24, kRowHeight - 10, 1, Colour.accent) end
  if running then Draw.rounded(12, iY + 6, 6, kRowHeight - 10, 3, Colour.accent) end
  -- The texts keep to the room the row's buttons leave, the check mark at its end.
  local right = (Screens.rowRoom and Screens.rowRoom[iProduct.id] or kWidth - 12) - 10
  if installed and Screens.confirm ~= iProduct.id then
    Draw.bitmap(right - 30, iY + 24, 20, 20, 'check')
    right = right - 38
  end
  local room = right - 30
  -- A name too long for the room ends in "..." at a word; the status box names it whole.
  local name = Draw.fitted(iProduct.name, room, Draw.fonts.title)
  local state, colour = Screens.rowState(iProduct, name)
  -- A state of two lines moves the name up.
  if Draw.textHeight(state, room) > Draw.textHeight('X', room) then
    Draw.text(30, iY + 7, room, 22, name, Draw.fonts.title, Colour.text, 0)
    Draw.wrapped(30, iY + 30, room, 32, state, Draw.fonts.body, colour, 0)
  else
    Draw.text(30, iY + 12, room, 24, name, Draw.fonts.title, Colour.text, 0)
    Draw.text(30, iY + 38, room, 20, state, Draw.fonts.body, colour, 0)
  end
end

-- A press on a row outside its buttons selects it: framed as a linked row is, its whole name with
-- what is true of it in the status box (beside a running install, in a notice).
function Screens.selectRow(iProduct)
  Screens.highlight = iProduct.id
  local text = iProduct.name .. ': ' .. (Screens.rowStateText(iProduct))
  if Installer.busy() then return Screens.showNotice(text, 'info') end
  Installer.error = ''
  Installer.message = text
  Draw.repaint()
end

-- A row's state line: what is true of the product and what can be done, and its colour. The row's
-- texts as shown (iName: its name, whole or cut) go to the log.
function Screens.rowState(iProduct, iName)
  local state, colour = Screens.rowStateText(iProduct)
  logShown((iName or iProduct.name) .. ': ' .. state, 'row ' .. iProduct.id)
  return state, colour
end

function Screens.rowStateText(iProduct)
  local installed = Installer.installedVersion(iProduct.id)
  local operation = Installer.operation
  if Screens.confirm == iProduct.id and installed then
    return 'Uninstall ' .. iProduct.name .. '? Its folder is removed.', Colour.bad
  end
  if operation and operation.product.id == iProduct.id then
    local phase = operation.phase
    local doing = phase == 'download' and (operation.waiting and 'Waiting for the server' or
                                           operation.resumed and 'Resuming' or 'Downloading') or
                  ({ wait = 'Waiting to try again', unpack = 'Unpacking', move = 'Putting into its folder',
                     remove = 'Uninstalling', repair = 'Repairing' })[phase] or 'Working'
    if operation.stopping then doing = 'Cancelling' end
    return doing .. '  -  ' ..
           string.format('%d%%', math.floor(math.max(0, math.min(1, operation.progress or 0)) * 100 + 0.5)), Colour.accent
  end
  local now = installed and ('Installed ' .. installed) or 'Not installed'
  local _, keptEntry, keptSize = Installer.keptPart(iProduct)
  if iProduct.unlisted then
    local kept = keptEntry and not Installer.busy() and
                 ('; ' .. Draw.bytes(keptSize) .. ' of version ' .. keptEntry.version .. ' kept') or ''
    return now .. '  -  no longer offered' .. kept, installed and Colour.good or Colour.dim
  end
  -- Without the server: what was last seen of it, and that what needs it waits for it.
  if Catalogue.offline then
    local seen = iProduct.latest and ('  -  available ' .. tostring(iProduct.latest) .. ' when last seen') or ''
    if keptEntry and not Installer.busy() then
      return now .. '  -  ' .. Draw.bytes(keptSize) .. ' of version ' .. keptEntry.version ..
             ' kept; resuming needs the server', installed and Colour.good or Colour.dim
    end
    if installed then
      local newer = type(iProduct.latest) == 'number' and iProduct.latest > installed
      return now .. seen .. (newer and '; updates and repairs need the server' or '; repairs need the server'),
             Colour.good
    end
    return now .. seen .. '; installing needs the server', Colour.dim
  end
  if keptEntry and not Installer.busy() then
    if keptSize >= (tonumber(keptEntry.size) or math.huge) then
      return now .. '  -  version ' .. keptEntry.version .. ' downloaded, kept to install',
             installed and Colour.good or Colour.dim
    end
    return now .. '  -  ' .. Draw.bytes(keptSize) .. ' of version ' .. keptEntry.version .. ' kept to resume',
           installed and Colour.good or Colour.dim
  end
  if installed then
    return now .. '  -  available ' .. iProduct.latest .. (iProduct.latest > installed and '  -  update available' or ''),
           Colour.good
  end
  return now .. '  -  available ' .. iProduct.latest, Colour.dim
end

-- The notice strip at the foot of the list, as high as its text needs.
local function drawNotice()
  if not Screens.notice then return end
  local height = math.max(28, Draw.textHeight(Screens.notice, 640) + 12)
  local top = kListBottom - 4 - height
  local info = Screens.noticeKind == 'info'
  Screens.noticeTop = top
  Draw.rounded(12, top, kWidth - 24, height, 6, Colour.panelLight)
  Draw.frame(12, top, kWidth - 24, height, 1, info and Colour.accent or Colour.bad)
  if not info then Draw.bitmap(20, top + 4, 20, 20, 'warning') end
  Draw.wrapped(46, top + 6, 640, height - 8, Screens.notice, Draw.fonts.body, Colour.text, 0)
end

-- Only the rows that reach into the viewport.
local function drawProducts()
  for index, product in ipairs(Catalogue.products) do
    local y = rowTop(index)
    if y + kRowHeight > kListTop and y < kListBottom then drawRow(product, y) end
  end
end

-- The peak meter of the audio graph (AudioBoot.lua), at the right edge of the status bar: one bar
-- per side, full height at 0 dB.
local kMeterX, kMeterY, kMeterH = 704, 402, 68
Screens.meter = { 0, 0 }

-- An app domain without the graph has no meter values: its meter stays at 0.
local function meterLevel(iName)
  if not cpp:objectExists(iName) then return 0 end
  return modelGet(iName) or 0
end

local function meterLevels()
  return meterLevel('Meter_MeasuredPeakL'), meterLevel('Meter_MeasuredPeakR')
end

local function drawMeter()
  for side = 1, 2 do
    local x = kMeterX + (side - 1) * 6
    local level = math.max(0, math.min(1, Screens.meter[side]))
    Draw.rect(x, kMeterY, 4, kMeterH, Colour.bar)
    local height = math.floor(kMeterH * level + 0.5)
    if height > 0 then Draw.rect(x, kMeterY + kMeterH - height, 4, height, Colour.good) end
  end
end

-- Repaints the meter alone, at most 25 times a second while the levels move.
Screens.lastMeterPaint = 0
function Screens.followMeter(iNow)
  local left, right = meterLevels()
  if left == Screens.meter[1] and right == Screens.meter[2] then return end
  if iNow - Screens.lastMeterPaint < 40 then return end
  Screens.meter = { left, right }
  Screens.lastMeterPaint = iNow
  cpp:proc('wantRepaint', kMeterX, kMeterY, 10, kMeterH)
end

function draw()
  Draw.begin()
  layout()
  Draw.rect(0, 0, kWidth, kHeight, 0x151A23)
  drawHeader()
  if Screens.screen == 'signin' then drawSignIn() end
  for _, b in ipairs(Screens.buttons) do
    if not b.inList and not b.inStatus then drawButton(b) end
  end
  if Screens.screen == 'products' then
    Draw.clip(0, kListTop, kWidth, kListBottom - kListTop)
    drawProducts()
    for _, b in ipairs(Screens.buttons) do
      if b.inList then drawButton(b) end
    end
    Draw.unclip()
    drawBar()
    drawNotice()
  end
  drawStatus()
  for _, b in ipairs(Screens.buttons) do
    if b.inStatus then drawButton(b) end
  end
  drawMeter()
end

-- Whether this run is an offline render ("renderOffline=" on the command line): the graph plays
-- without the window, so nothing is signed in or asked of the server.
local function rendersOffline()
  local ok, arguments = pcall(cpp.proc, cpp, 'getCommandLineArgs')
  if not ok or type(arguments) ~= 'table' then return false end
  for _, argument in pairs(arguments) do
    if tostring(argument):match('^renderOffline=') then return true end
  end
  return false
end

function Screens.start()
  Draw.load()
  cpp:onChangeHook('MouseDown', kMouseHook, false)
  Screens.wheel = modelGet('MouseWheelY') or 0
  cpp:onChangeHook('MouseWheelY', kWheelHook, false)
  cpp:onChangeHook('MouseY', kPointerHook, false)
  if rendersOffline() then
    cpp:traceAlways('an offline render: no sign-in and no catalogue')
    return
  end
  Installer.mendProductsFolder()
  if cpp:resourceExists('user', 'Settings/last_user.txt', true) then
    Screens.user = cpp:getTextResource('user', 'Settings/last_user.txt', true):match('^[^\n]*') or ''
  end
  -- The last user's name is filled in: the password is what is left to type.
  if Screens.user ~= '' then
    Screens.focus = 'password'
  end
  if Catalogue.loadSaved() then
    Catalogue.userName = Screens.user ~= '' and Screens.user or Catalogue.userId
    show('products')
    loadCatalogue()
  else
    Installer.message = 'Sign in with the account of ' .. Catalogue.serverUrl()
    show('signin')
  end
end
