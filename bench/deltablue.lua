-- DeltaBlue: the incremental constraint solver, its chain and projection tests over 100 variables, 500 times.

-- Strengths: smaller is stronger. A binary constraint's direction: none, forward (v1 to v2), backward.
local REQUIRED, PREFERRED, STRONG_DEFAULT, NORMAL, WEAKEST = 0, 2, 3, 4, 6
local NONE, FORWARD, BACKWARD = 0, 1, 2

-- A class whose instances fall back to its methods, and its own to those of super.
local function class(super)
  local c = {}
  c.__index = c
  if super then setmetatable(c, super) end
  return c
end

-- Removes x from the array t, moving the later elements down.
local function remove(t, x)
  for i = 1, #t do
    if t[i] == x then
      table.remove(t, i)
      return
    end
  end
  error("not found")
end

local Variable = class()
function Variable.new(value)
  return setmetatable({value = value or 0, constraints = {}, determinedBy = nil, mark = 0,
                       walkStrength = WEAKEST, stay = true}, Variable)
end
function Variable:removeConstraint(c)
  remove(self.constraints, c)
  if self.determinedBy == c then self.determinedBy = nil end
end

local Constraint = class()
function Constraint:addConstraint()
  self:addToGraph()
  self.planner:incrementalAdd(self)
end
function Constraint:isInput() return false end
-- Chooses a way to satisfy this constraint; answers the constraint it overrode, or nil.
function Constraint:satisfy(mark)
  self:chooseMethod(mark)
  if not self:isSatisfied() then
    if self.strength == REQUIRED then error("a required constraint could not be satisfied") end
    return nil
  end
  self:markInputs(mark)
  local out = self:output()
  local overridden = out.determinedBy
  if overridden ~= nil then overridden:markUnsatisfied() end
  out.determinedBy = self
  if not self.planner:addPropagate(self, mark) then error("cycle") end
  out.mark = mark
  return overridden
end
function Constraint:destroyConstraint()
  if self:isSatisfied() then self.planner:incrementalRemove(self) else self:removeFromGraph() end
end

local UnaryConstraint = class(Constraint)
function UnaryConstraint.make(cls, v, strength, planner)
  local c = setmetatable({myOutput = v, strength = strength, planner = planner, satisfied = false}, cls)
  c:addConstraint()
  return c
end
function UnaryConstraint:addToGraph()
  local cs = self.myOutput.constraints
  cs[#cs + 1] = self
  self.satisfied = false
end
function UnaryConstraint:chooseMethod(mark)
  self.satisfied = self.myOutput.mark ~= mark and self.strength < self.myOutput.walkStrength
end
function UnaryConstraint:isSatisfied() return self.satisfied end
function UnaryConstraint:markInputs(mark) end
function UnaryConstraint:output() return self.myOutput end
function UnaryConstraint:recalculate()
  self.myOutput.walkStrength = self.strength
  self.myOutput.stay = not self:isInput()
  if self.myOutput.stay then self:execute() end
end
function UnaryConstraint:markUnsatisfied() self.satisfied = false end
function UnaryConstraint:inputsKnown(mark) return true end
function UnaryConstraint:removeFromGraph()
  self.myOutput:removeConstraint(self)
  self.satisfied = false
end
function UnaryConstraint:execute() end

local StayConstraint = class(UnaryConstraint)
local EditConstraint = class(UnaryConstraint)
function EditConstraint:isInput() return true end

local BinaryConstraint = class(Constraint)
function BinaryConstraint.make(cls, a, b, strength, planner, fields)
  local c = fields or {}
  c.v1, c.v2, c.strength, c.planner, c.direction = a, b, strength, planner, NONE
  setmetatable(c, cls)
  c:addConstraint()
  return c
end
-- Flows from the marked variable if one is, else towards the weaker one, when this constraint is stronger.
function BinaryConstraint:chooseMethod(mark)
  local v1, v2 = self.v1, self.v2
  if v1.mark == mark then
    self.direction = (v2.mark ~= mark and self.strength < v2.walkStrength) and FORWARD or NONE
  elseif v2.mark == mark then
    self.direction = (v1.mark ~= mark and self.strength < v1.walkStrength) and BACKWARD or NONE
  elseif v1.walkStrength > v2.walkStrength then
    self.direction = self.strength < v1.walkStrength and BACKWARD or NONE
  else
    self.direction = self.strength < v2.walkStrength and FORWARD or NONE
  end
end
function BinaryConstraint:addToGraph()
  local c1, c2 = self.v1.constraints, self.v2.constraints
  c1[#c1 + 1] = self
  c2[#c2 + 1] = self
  self.direction = NONE
end
function BinaryConstraint:isSatisfied() return self.direction ~= NONE end
function BinaryConstraint:markInputs(mark) self:input().mark = mark end
function BinaryConstraint:input()
  if self.direction == FORWARD then return self.v1 end
  return self.v2
end
function BinaryConstraint:output()
  if self.direction == FORWARD then return self.v2 end
  return self.v1
end
function BinaryConstraint:recalculate()
  local ihn, out = self:input(), self:output()
  out.walkStrength = math.max(self.strength, ihn.walkStrength)
  out.stay = ihn.stay
  if out.stay then self:execute() end
end
function BinaryConstraint:markUnsatisfied() self.direction = NONE end
function BinaryConstraint:inputsKnown(mark)
  local i = self:input()
  return i.mark == mark or i.stay or i.determinedBy == nil
end
function BinaryConstraint:removeFromGraph()
  self.v1:removeConstraint(self)
  self.v2:removeConstraint(self)
  self.direction = NONE
end

local EqualityConstraint = class(BinaryConstraint)
function EqualityConstraint:execute() self:output().value = self:input().value end

local ScaleConstraint = class(BinaryConstraint)
function ScaleConstraint.new(src, scale, offset, dest, strength, planner)
  return BinaryConstraint.make(ScaleConstraint, src, dest, strength, planner, {scale = scale, offset = offset})
end
function ScaleConstraint:addToGraph()
  BinaryConstraint.addToGraph(self)
  local cs, co = self.scale.constraints, self.offset.constraints
  cs[#cs + 1] = self
  co[#co + 1] = self
end
function ScaleConstraint:removeFromGraph()
  BinaryConstraint.removeFromGraph(self)
  self.scale:removeConstraint(self)
  self.offset:removeConstraint(self)
end
function ScaleConstraint:markInputs(mark)
  BinaryConstraint.markInputs(self, mark)
  self.scale.mark, self.offset.mark = mark, mark
end
function ScaleConstraint:execute()
  if self.direction == FORWARD then
    self.v2.value = self.v1.value * self.scale.value + self.offset.value
  else
    self.v1.value = (self.v2.value - self.offset.value) // self.scale.value
  end
end
function ScaleConstraint:recalculate()
  local ihn, out = self:input(), self:output()
  out.walkStrength = math.max(self.strength, ihn.walkStrength)
  out.stay = ihn.stay and self.scale.stay and self.offset.stay
  if out.stay then self:execute() end
end

local Planner = class()
function Planner.new() return setmetatable({currentMark = 0}, Planner) end
function Planner:newMark()
  self.currentMark = self.currentMark + 1
  return self.currentMark
end
function Planner:incrementalAdd(c)
  local mark = self:newMark()
  local overridden = c:satisfy(mark)
  while overridden ~= nil do overridden = overridden:satisfy(mark) end
end
-- Removes c and re-satisfies what it left unsatisfied, strongest first.
function Planner:incrementalRemove(c)
  local out = c:output()
  c:markUnsatisfied()
  c:removeFromGraph()
  local unsatisfied = self:removePropagateFrom(out)
  for s = REQUIRED, WEAKEST - 1 do
    for i = 1, #unsatisfied do
      local u = unsatisfied[i]
      if u.strength == s then self:incrementalAdd(u) end
    end
  end
end
-- Recalculates the variables downstream of c; answers false (and removes c) on a cycle.
function Planner:addPropagate(c, mark)
  local todo = {c}
  while #todo > 0 do
    local d = table.remove(todo, 1)
    if d:output().mark == mark then
      self:incrementalRemove(c)
      return false
    end
    d:recalculate()
    self:addConstraintsConsumingTo(d:output(), todo)
  end
  return true
end
-- Unbinds out, recalculates what depends on it and answers the constraints left unsatisfied.
function Planner:removePropagateFrom(out)
  out.determinedBy, out.walkStrength, out.stay = nil, WEAKEST, true
  local unsatisfied, todo = {}, {out}
  while #todo > 0 do
    local v = table.remove(todo, 1)
    local cs = v.constraints
    for i = 1, #cs do
      local c = cs[i]
      if not c:isSatisfied() then unsatisfied[#unsatisfied + 1] = c end
    end
    local determining = v.determinedBy
    for i = 1, #cs do
      local nxt = cs[i]
      if nxt ~= determining and nxt:isSatisfied() then
        nxt:recalculate()
        todo[#todo + 1] = nxt:output()
      end
    end
  end
  return unsatisfied
end
function Planner:addConstraintsConsumingTo(v, todo)
  local determining = v.determinedBy
  local cs = v.constraints
  for i = 1, #cs do
    local c = cs[i]
    if c ~= determining and c:isSatisfied() then todo[#todo + 1] = c end
  end
end
-- Answers the satisfied constraints downstream of sources in an order that respects their dependencies.
function Planner:makePlan(sources)
  local mark = self:newMark()
  local plan, todo = {}, sources
  while #todo > 0 do
    local c = table.remove(todo, 1)
    if c:output().mark ~= mark and c:inputsKnown(mark) then
      plan[#plan + 1] = c
      c:output().mark = mark
      self:addConstraintsConsumingTo(c:output(), todo)
    end
  end
  return plan
end
function Planner:extractPlanFromConstraints(constraints)
  local sources = {}
  for i = 1, #constraints do
    local c = constraints[i]
    if c:isInput() and c:isSatisfied() then sources[#sources + 1] = c end
  end
  return self:makePlan(sources)
end

local function execute(plan)
  for i = 1, #plan do plan[i]:execute() end
end

-- A chain of n + 1 variables joined by equalities, a stay at its end, edited at its start.
local function chain(n)
  local planner = Planner.new()
  local prev, first, last
  for i = 0, n do
    local v = Variable.new()
    if prev ~= nil then BinaryConstraint.make(EqualityConstraint, prev, v, REQUIRED, planner) end
    if i == 0 then first = v end
    if i == n then last = v end
    prev = v
  end
  UnaryConstraint.make(StayConstraint, last, STRONG_DEFAULT, planner)
  local edit = UnaryConstraint.make(EditConstraint, first, PREFERRED, planner)
  local plan = planner:extractPlanFromConstraints({edit})
  for i = 0, 99 do
    first.value = i
    execute(plan)
    if last.value ~= i then error("chain test failed") end
  end
  return last.value
end
local function change(v, x, planner)
  local edit = UnaryConstraint.make(EditConstraint, v, PREFERRED, planner)
  local plan = planner:extractPlanFromConstraints({edit})
  for _ = 1, 10 do
    v.value = x
    execute(plan)
  end
  edit:destroyConstraint()
end
-- n pairs dst = src * scale + offset, each src held by a stay; then sources, scale and offset are edited.
local function projection(n)
  local planner = Planner.new()
  local scale, offset = Variable.new(10), Variable.new(1000)
  local src, dst
  local dests = {}
  for i = 0, n - 1 do
    src, dst = Variable.new(i), Variable.new(i)
    dests[#dests + 1] = dst
    UnaryConstraint.make(StayConstraint, src, NORMAL, planner)
    ScaleConstraint.new(src, scale, offset, dst, REQUIRED, planner)
  end
  change(src, 17, planner)
  if dst.value ~= 1170 then error("projection 1 failed") end
  change(dst, 1050, planner)
  if src.value ~= 5 then error("projection 2 failed") end
  change(scale, 5, planner)
  for i = 0, n - 2 do
    if dests[i + 1].value ~= i * 5 + 1000 then error("projection 3 failed") end
  end
  change(offset, 2000, planner)
  for i = 0, n - 2 do
    if dests[i + 1].value ~= i * 5 + 2000 then error("projection 4 failed") end
  end
  return dst.value
end

local ok, s = pcall(function()
  local s = 0
  for _ = 1, 500 do s = (s + chain(100) + projection(100)) % 256 end
  return s
end)
os.exit(ok and s or 255)
