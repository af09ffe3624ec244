/* DeltaBlue: the incremental constraint solver, its chain and projection tests over 100 variables, 500 times. */
#include <stdlib.h>

/* Strengths: smaller is stronger. A binary constraint's direction: none, forward (v1 to v2), backward. */
enum { required = 0, preferred = 2, strongDefault = 3, normal = 4, weakest = 6 };
enum { none = 0, forward = 1, backward = 2 };
enum Kind { stayKind, editKind, equalityKind, scaleKind };

struct Constraint;
struct List { void** items; int head, n, cap; };
struct Variable { int value; struct List constraints; struct Constraint* determinedBy; int mark, walkStrength, stay; };
struct Constraint {
    enum Kind kind;
    int strength;
    int satisfied;                /* unary constraints */
    struct Variable *v1, *v2;     /* unary: v1 is the output */
    int direction;                /* binary constraints */
    struct Variable *scale, *offset;
};

static int currentMark;
static struct List variables, constraints;  /* those of the running test, freed at its end */

/* Appends x to the list, growing it when full. */
static void add(struct List* l, void* x) {
    if (l->head + l->n == l->cap) {
        l->cap = l->cap * 2 + 4;
        l->items = realloc(l->items, l->cap * sizeof *l->items);
    }
    l->items[l->head + l->n++] = x;
}
/* Removes and answers the first element. */
static void* removeFirst(struct List* l) { l->n--; return l->items[l->head++]; }
/* Removes x, moving the later elements down. */
static void removeItem(struct List* l, void* x) {
    for (int i = l->head; i < l->head + l->n; i++)
        if (l->items[i] == x) {
            for (int k = i; k < l->head + l->n - 1; k++) l->items[k] = l->items[k + 1];
            l->n--;
            return;
        }
    abort();
}
/* Frees the list's storage and empties it. */
static void freeList(struct List* l) { free(l->items); l->items = 0, l->head = l->n = l->cap = 0; }

/* A new variable of the running test. */
static struct Variable* variable(int value) {
    struct Variable* v = calloc(1, sizeof *v);
    v->value = value, v->walkStrength = weakest, v->stay = 1;
    add(&variables, v);
    return v;
}
/* Frees every variable and constraint of the running test. */
static void freeAll(void) {
    for (int i = 0; i < variables.n; i++) {
        struct Variable* v = variables.items[i];
        freeList(&v->constraints);
        free(v);
    }
    for (int i = 0; i < constraints.n; i++) free(constraints.items[i]);
    freeList(&variables), freeList(&constraints);
}

/* Stay and edit constraints have one variable; equality and scale constraints two (and scale four). */
static int isUnary(struct Constraint* c) { return c->kind == stayKind || c->kind == editKind; }
static int isInput(struct Constraint* c) { return c->kind == editKind; }
static int isSatisfied(struct Constraint* c) { return isUnary(c) ? c->satisfied : c->direction != none; }
static struct Variable* input(struct Constraint* c) { return c->direction == forward ? c->v1 : c->v2; }
/* The variable a binary constraint reads, and the one a constraint writes. */
static struct Variable* output(struct Constraint* c) {
    return isUnary(c) || c->direction != forward ? c->v1 : c->v2;
}
static void markUnsatisfied(struct Constraint* c) { c->satisfied = 0, c->direction = none; }

/* Enters c in its variables' constraint lists, unsatisfied. */
static void addToGraph(struct Constraint* c) {
    add(&c->v1->constraints, c);
    if (!isUnary(c)) add(&c->v2->constraints, c);
    if (c->kind == scaleKind) add(&c->scale->constraints, c), add(&c->offset->constraints, c);
    markUnsatisfied(c);
}
/* Takes c out of its variables' constraint lists. */
static void removeFrom(struct Variable* v, struct Constraint* c) {
    removeItem(&v->constraints, c);
    if (v->determinedBy == c) v->determinedBy = 0;
}
static void removeFromGraph(struct Constraint* c) {
    removeFrom(c->v1, c);
    if (!isUnary(c)) removeFrom(c->v2, c);
    if (c->kind == scaleKind) removeFrom(c->scale, c), removeFrom(c->offset, c);
    markUnsatisfied(c);
}
/* Flows from the marked variable if one is, else towards the weaker one, when c is stronger. */
static void chooseMethod(struct Constraint* c, int mark) {
    if (isUnary(c)) {
        c->satisfied = c->v1->mark != mark && c->strength < c->v1->walkStrength;
    } else if (c->v1->mark == mark) {
        c->direction = c->v2->mark != mark && c->strength < c->v2->walkStrength ? forward : none;
    } else if (c->v2->mark == mark) {
        c->direction = c->v1->mark != mark && c->strength < c->v1->walkStrength ? backward : none;
    } else if (c->v1->walkStrength > c->v2->walkStrength) {
        c->direction = c->strength < c->v1->walkStrength ? backward : none;
    } else {
        c->direction = c->strength < c->v2->walkStrength ? forward : none;
    }
}
/* Marks the variables c reads, so the planner will not write them in this pass. */
static void markInputs(struct Constraint* c, int mark) {
    if (isUnary(c)) return;
    input(c)->mark = mark;
    if (c->kind == scaleKind) c->scale->mark = mark, c->offset->mark = mark;
}
/* Whether c's input is already computed in this pass, fixed, or free. */
static int inputsKnown(struct Constraint* c, int mark) {
    if (isUnary(c)) return 1;
    struct Variable* in = input(c);
    return in->mark == mark || in->stay || !in->determinedBy;
}
/* Computes the output variable from the inputs. */
static void execute(struct Constraint* c) {
    if (c->kind == equalityKind) output(c)->value = input(c)->value;
    if (c->kind == scaleKind) {
        if (c->direction == forward) c->v2->value = c->v1->value * c->scale->value + c->offset->value;
        else c->v1->value = (c->v2->value - c->offset->value) / c->scale->value;
    }
}
/* Sets the output's walk strength and stay from the inputs, computing it when it stays fixed. */
static void recalculate(struct Constraint* c) {
    struct Variable* out = output(c);
    if (isUnary(c)) {
        out->walkStrength = c->strength;
        out->stay = !isInput(c);
    } else {
        struct Variable* in = input(c);
        out->walkStrength = c->strength > in->walkStrength ? c->strength : in->walkStrength;
        out->stay = in->stay && (c->kind != scaleKind || (c->scale->stay && c->offset->stay));
    }
    if (out->stay) execute(c);
}

static void incrementalAdd(struct Constraint* c);
/* Queues the satisfied constraints that read v, but not the one that writes it. */
static void addConstraintsConsumingTo(struct Variable* v, struct List* todo) {
    struct Constraint* determining = v->determinedBy;
    for (int i = v->constraints.head; i < v->constraints.head + v->constraints.n; i++) {
        struct Constraint* c = v->constraints.items[i];
        if (c != determining && isSatisfied(c)) add(todo, c);
    }
}
/* Unbinds out, recalculates what depends on it and answers the constraints left unsatisfied. */
static struct List removePropagateFrom(struct Variable* out) {
    struct List unsatisfied = {0}, todo = {0};
    out->determinedBy = 0, out->walkStrength = weakest, out->stay = 1;
    add(&todo, out);
    while (todo.n) {
        struct Variable* v = removeFirst(&todo);
        for (int i = v->constraints.head; i < v->constraints.head + v->constraints.n; i++) {
            struct Constraint* c = v->constraints.items[i];
            if (!isSatisfied(c)) add(&unsatisfied, c);
        }
        struct Constraint* determining = v->determinedBy;
        for (int i = v->constraints.head; i < v->constraints.head + v->constraints.n; i++) {
            struct Constraint* next = v->constraints.items[i];
            if (next != determining && isSatisfied(next)) recalculate(next), add(&todo, output(next));
        }
    }
    freeList(&todo);
    return unsatisfied;
}
/* Removes c and re-satisfies what it left unsatisfied, strongest first. */
static void incrementalRemove(struct Constraint* c) {
    struct Variable* out = output(c);
    markUnsatisfied(c);
    removeFromGraph(c);
    struct List unsatisfied = removePropagateFrom(out);
    for (int s = required; s < weakest; s++)
        for (int i = unsatisfied.head; i < unsatisfied.head + unsatisfied.n; i++) {
            struct Constraint* u = unsatisfied.items[i];
            if (u->strength == s) incrementalAdd(u);
        }
    freeList(&unsatisfied);
}
/* Recalculates the variables downstream of c; answers 0 (and removes c) on a cycle. */
static int addPropagate(struct Constraint* c, int mark) {
    struct List todo = {0};
    add(&todo, c);
    while (todo.n) {
        struct Constraint* d = removeFirst(&todo);
        if (output(d)->mark == mark) { freeList(&todo); incrementalRemove(c); return 0; }
        recalculate(d);
        addConstraintsConsumingTo(output(d), &todo);
    }
    freeList(&todo);
    return 1;
}
/* Chooses a way to satisfy c; answers the constraint it overrode, or 0. */
static struct Constraint* satisfy(struct Constraint* c, int mark) {
    chooseMethod(c, mark);
    if (!isSatisfied(c)) {
        if (c->strength == required) exit(255);
        return 0;
    }
    markInputs(c, mark);
    struct Variable* out = output(c);
    struct Constraint* overridden = out->determinedBy;
    if (overridden) markUnsatisfied(overridden);
    out->determinedBy = c;
    if (!addPropagate(c, mark)) exit(255);
    out->mark = mark;
    return overridden;
}
/* Satisfies c, then whatever it overrode in turn, all under one new mark. */
static void incrementalAdd(struct Constraint* c) {
    int mark = ++currentMark;
    struct Constraint* overridden = satisfy(c, mark);
    while (overridden) overridden = satisfy(overridden, mark);
}
/* A new constraint, added to its variables and satisfied. */
static struct Constraint* constraint(enum Kind kind, struct Variable* a, struct Variable* b, int strength) {
    struct Constraint* c = calloc(1, sizeof *c);
    c->kind = kind, c->v1 = a, c->v2 = b, c->strength = strength;
    add(&constraints, c);
    addToGraph(c);
    incrementalAdd(c);
    return c;
}
/* A new constraint dst = src * scale + offset, added and satisfied. */
static struct Constraint* scaleConstraint(struct Variable* src, struct Variable* scale, struct Variable* offset,
                                          struct Variable* dst, int strength) {
    struct Constraint* c = calloc(1, sizeof *c);
    c->kind = scaleKind, c->v1 = src, c->v2 = dst, c->scale = scale, c->offset = offset, c->strength = strength;
    add(&constraints, c);
    addToGraph(c);
    incrementalAdd(c);
    return c;
}
/* Takes c out of the graph, re-satisfying what it held when it was satisfied. */
static void destroyConstraint(struct Constraint* c) {
    if (isSatisfied(c)) incrementalRemove(c);
    else removeFromGraph(c);
}
/* Answers the satisfied constraints downstream of the input constraint in an order that respects their dependencies. */
static struct List extractPlan(struct Constraint* edit) {
    struct List plan = {0}, todo = {0};
    int mark = ++currentMark;
    if (isInput(edit) && isSatisfied(edit)) add(&todo, edit);
    while (todo.n) {
        struct Constraint* c = removeFirst(&todo);
        if (output(c)->mark != mark && inputsKnown(c, mark)) {
            add(&plan, c);
            output(c)->mark = mark;
            addConstraintsConsumingTo(output(c), &todo);
        }
    }
    freeList(&todo);
    return plan;
}
/* Runs the plan's constraints in order. */
static void executePlan(struct List* plan) {
    for (int i = plan->head; i < plan->head + plan->n; i++) execute(plan->items[i]);
}

/* A chain of n + 1 variables joined by equalities, a stay at its end, edited at its start. */
static int chain(int n) {
    struct Variable *prev = 0, *first = 0, *last = 0;
    for (int i = 0; i <= n; i++) {
        struct Variable* v = variable(0);
        if (prev) constraint(equalityKind, prev, v, required);
        if (i == 0) first = v;
        if (i == n) last = v;
        prev = v;
    }
    constraint(stayKind, last, 0, strongDefault);
    struct Constraint* edit = constraint(editKind, first, 0, preferred);
    struct List plan = extractPlan(edit);
    for (int i = 0; i < 100; i++) {
        first->value = i;
        executePlan(&plan);
        if (last->value != i) exit(255);
    }
    freeList(&plan);
    int answer = last->value;
    freeAll();
    return answer;
}
/* Sets v to x ten times through an edit constraint and its plan, then drops the edit. */
static void change(struct Variable* v, int x) {
    struct Constraint* edit = constraint(editKind, v, 0, preferred);
    struct List plan = extractPlan(edit);
    for (int i = 0; i < 10; i++) v->value = x, executePlan(&plan);
    freeList(&plan);
    destroyConstraint(edit);
}
/* n pairs dst = src * scale + offset, each src held by a stay; then sources, scale and offset are edited. */
static int projection(int n) {
    struct Variable* scale = variable(10);
    struct Variable* offset = variable(1000);
    struct Variable *src = 0, *dst = 0;
    struct List dests = {0};
    for (int i = 0; i < n; i++) {
        src = variable(i), dst = variable(i);
        add(&dests, dst);
        constraint(stayKind, src, 0, normal);
        scaleConstraint(src, scale, offset, dst, required);
    }
    change(src, 17);
    if (dst->value != 1170) exit(255);
    change(dst, 1050);
    if (src->value != 5) exit(255);
    change(scale, 5);
    for (int i = 0; i < n - 1; i++)
        if (((struct Variable*)dests.items[i])->value != i * 5 + 1000) exit(255);
    change(offset, 2000);
    for (int i = 0; i < n - 1; i++)
        if (((struct Variable*)dests.items[i])->value != i * 5 + 2000) exit(255);
    freeList(&dests);
    int answer = dst->value;
    freeAll();
    return answer;
}
/* Both tests 500 times: the answer sums their results modulo 256, or 255 when a check fails. */
int main(void) {
    int s = 0;
    for (int r = 0; r < 500; r++) {
        s = (s + chain(100) + projection(100)) % 256;
    }
    return s;
}
