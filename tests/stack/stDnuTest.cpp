// doesNotUnderstand: in both forms from the resend routines, and cannotResume.
#include "stDnuKit.h"

using namespace dnukit;

namespace {

// How the image's doesNotUnderstand: takes the failed send.
enum class Form { messageOf3, messageOf2, selectorAndArray };

class DnuTest : public DnuWorld {};

// Every argument count the resend glue distinguishes, in every form: the Array holds the send's
// arguments in order, stacked words are gone, and the image's method is entered with the right
// registers above the failed send's return address.
TEST_F(DnuTest, TheMessageHoldsTheSelectorAndTheArgumentsInOrder) {
    struct Case { uint32_t n; Form form; bool superSend; };
    const Case cases[] = {
        {0, Form::messageOf3, false}, {1, Form::messageOf3, true},  {2, Form::messageOf2, false},
        {3, Form::messageOf3, false}, {5, Form::messageOf3, true},  {0, Form::selectorAndArray, false},
        {1, Form::selectorAndArray, false}, {3, Form::selectorAndArray, true}, {5, Form::selectorAndArray, false},
        {4, Form::messageOf2, false},
    };
    oop selector = oldObject(sysOop(arrayClassOopX), 1);
    oop superClass = makeTestClass(formatPointers);
    oop receiver = oldObject(sysOop(arrayClassOopX), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " arguments, form " << int(c.form));
        sysOopBody[messageClassOopX] = makeTestClass(formatPointers | (c.form == Form::messageOf2 ? 2 : 3));
        uint32_t dnuNm = understands(doesNotUnderstandSelectorOopX, c.form == Form::selectorAndArray ? 2 : 1, 0);
        Stack* s = allocateStackPage(0);
        std::vector<oop> args;
        for (uint32_t i = 0; i < c.n; i++) args.push_back(i == 1 ? oldObject(sysOop(arrayClassOopX), 1) : si(int32_t(10 + i)));
        // The failed send as the send-miss glue leaves it: receiver slot and arguments 1..n-2
        // stacked above the return address into the sender.
        const uint32_t sendReturn = 0x00C0FFEE;
        uint32_t sp = s->sp;
        const uint32_t cleanSp = s->sp;   // where the return address must end up
        if (c.n >= 3) {
            *wordAt(sp) = receiver;
            for (uint32_t k = 1; k <= c.n - 2; k++) *wordAt(sp - 4 * k) = args[k - 1];
            sp -= 4 * (c.n - 2);
        } else {
            sp += 4;
        }
        sp -= 4;
        *wordAt(sp) = sendReturn;
        s->sp = sp;

        prepareDoesNotUnderstand(c.n, selector, c.superSend ? superClass : 0);
        EXPECT_EQ(stackTop(0), glueEntryTable[dnuResendGlue0X + std::min(c.n, 4u)]);
        s->sp += 4;   // the send-miss glue's return pops it
        uint32_t esi = c.n >= 2 ? args[c.n - 2] : c.n == 1 ? args[0] : 0;
        uint32_t edi = c.n >= 2 ? args[c.n - 1] : 0;
        switch (std::min(c.n, 4u)) {
            case 0: RESUMES(glueRoutines.dnuWith0Args(receiver)); break;
            case 1: RESUMES(glueRoutines.dnuWith1Arg(receiver, esi)); break;
            case 2: RESUMES(glueRoutines.dnuWith2Args(receiver, esi, edi)); break;
            case 3: RESUMES(glueRoutines.dnuWith3Args(receiver, esi, edi)); break;
            default: RESUMES(glueRoutines.dnuWithNArgs(receiver, esi, edi)); break;
        }
        EXPECT_EQ(stackTop(0), receiver);
        oop array;
        uint32_t entryAt;
        if (c.form == Form::selectorAndArray) {
            EXPECT_EQ(resumedAt, &resumeTranslatedPop3b);
            EXPECT_EQ(stackTop(1), selector);
            array = stackTop(2);
            entryAt = 3;
        } else {
            EXPECT_EQ(resumedAt, &resumeTranslatedPop2);
            oop message = stackTop(1);
            EXPECT_EQ(classOf(message), sysOop(messageClassOopX));
            uint32_t fields = c.form == Form::messageOf2 ? 2 : 3;
            ASSERT_EQ(objDataSize(hdr(message)), 4 * fields);
            EXPECT_EQ(body(message)[0], selector);
            array = body(message)[1];
            if (fields == 3) EXPECT_EQ(body(message)[2], c.superSend ? superClass : nilOop());
            entryAt = 2;
        }
        EXPECT_EQ(stackTop(entryAt), dnuNm + glueEntryAt);
        EXPECT_EQ(stackTop(entryAt + 1), sendReturn);
        EXPECT_EQ(currentStack->sp + 4 * (entryAt + 1), cleanSp) << "stacked words removed";
        ASSERT_EQ(classOf(array), sysOop(arrayClassOopX));
        ASSERT_EQ(objDataSize(hdr(array)), 4 * c.n);
        for (uint32_t i = 0; i < c.n; i++) EXPECT_EQ(body(array)[i], args[i]) << "argument " << i + 1;
        freeStackPage(s);
    }
}

// The doesNotUnderstand: stub of a closed nPIC: selector and argument count from the nPIC, the
// method from the stub or (when it holds none) from lookup, stacked words removed, no lookup class.
TEST_F(DnuTest, AnNPicStubDispatchesWithTheNPicsSelectorAndCount) {
    struct Case { uint32_t n; bool stubHoldsMethod; };
    const Case cases[] = {{1, true}, {4, false}, {0, false}, {2, true}};
    oop selector = oldObject(sysOop(arrayClassOopX), 1);
    oop receiver = si(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " arguments");
        nmOfSelector.clear();
        uint32_t looked = understands(doesNotUnderstandSelectorOopX, 1, 0);
        uint32_t stub = makeNm(1, 1, 0, 2, 0, 0);
        uint32_t pic = makeNm(2, 0, 0, 0, 0, 0);
        *nmByte(nmAt(pic), 9) = uint8_t(c.n);
        nmAt(pic)->selector = selector;
        Stack* s = allocateStackPage(0);
        const uint32_t sendReturn = 0x00C0FFEE, cleanSp = s->sp;
        std::vector<oop> args;
        for (uint32_t i = 0; i < c.n; i++) args.push_back(si(int32_t(20 + i)));
        uint32_t sp = s->sp;
        if (c.n >= 3) {
            *wordAt(sp) = receiver;
            for (uint32_t k = 1; k <= c.n - 2; k++) *wordAt(sp - 4 * k) = args[k - 1];
            sp -= 4 * (c.n - 1);
        }
        *wordAt(sp) = sendReturn;
        s->sp = sp;
        uint32_t esi = c.n >= 2 ? args[c.n - 2] : c.n == 1 ? args[0] : 0;
        uint32_t edi = c.n >= 2 ? args[c.n - 1] : 0;
        RESUMES(glueRoutines.dnuFromGlue(c.stubHoldsMethod ? stub : 0, pic, receiver, esi, edi));
        EXPECT_EQ(resumedAt, &resumeTranslatedPop2);
        EXPECT_EQ(stackTop(0), receiver);
        oop message = stackTop(1);
        EXPECT_EQ(body(message)[0], selector);
        EXPECT_EQ(body(message)[2], nilOop());
        oop array = body(message)[1];
        ASSERT_EQ(objDataSize(hdr(array)), 4 * c.n);
        for (uint32_t i = 0; i < c.n; i++) EXPECT_EQ(body(array)[i], args[i]);
        EXPECT_EQ(stackTop(2), (c.stubHoldsMethod ? stub : looked) + glueEntryAt);
        EXPECT_EQ(stackTop(3), sendReturn);
        EXPECT_EQ(currentStack->sp + 12, cleanSp);
        freeStackPage(s);
    }
}

// Resuming a dead context lands on the cannot-resume stub: cannotResume goes to the frame's
// context, and the frame is left at the stub so that the next resumption lands there again.
TEST_F(DnuTest, CannotResumeGoesToTheFramesContextAndStaysAtTheStub) {
    uint32_t nm = makeNm(1, 1, 1, 4, 0, oldObject(sysOop(arrayClassOopX), 1));
    uint32_t resumeNm = understands(cannotResumeSelectorOopX, 0, 2);
    Stack* s = allocateStackPage(0);
    Frames f(s);
    uint32_t fp = f.frame(nm, si(3), {si(4)}, {nilOop()}, 0);
    f.suspend(nm + 0x30);
    RESUMES(glueRoutines.sendCannotResume());
    EXPECT_EQ(resumedAt, &resumeTranslatedPop1b);
    oop c = *frameSlot(fp, frameContextX);
    EXPECT_TRUE(frameIsHybrid(fp));
    EXPECT_EQ(stackTop(0), c);
    EXPECT_EQ(stackTop(1), resumeNm + glueEntryAt);
    EXPECT_EQ(stackTop(2), nm + cannotResumeAt);
}

}  // namespace
