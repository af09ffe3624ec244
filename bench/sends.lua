-- Method calls on receivers read from a table: 1, 3 or 8 classes (arg[1]).
local classes = {}
for k = 1, 8 do
  local class = {}
  class.__index = class
  function class.step(self) return k end
  classes[k] = class
end
local kinds = tonumber(arg[1] or "1")
local a = {}
for i = 1, 1000 do a[i] = setmetatable({}, classes[(i - 1) % kinds + 1]) end
local s = 0
for _ = 1, 100000 do
  for i = 1, 1000 do
    local o = a[i]
    s = s + o:step()
  end
end
os.exit(s % 256)
