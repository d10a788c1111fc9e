/* The hand-over between hosts and the companion, every interleaving of it.

   Built with -D to choose what runs (check.sh runs every combination):
     HOSTS   2 or 3 hosts attaching at once, each to the slot it takes
     CAP     slots in the block (default HOSTS); a host that takes a slot at or
             past CAP is refused (Error QL003) and gives its take back
     TRIES   attaches a refused host makes in all (default 1), so refusals can
             pile up on the count
     WRAP    the count's modulus (default 256, a byte): set small, it stands for
             2^32 and a count that runs round
     POLLERS how many of them then poll for groups (the others only attach,
             resetting the shared status word as they do)
     PUBS    publications the companion makes into each slot (1..3)
     WAIT    1: the companion waits for the clear before publishing again
             (its publication's peek); 0: it does not
     DELIVERY 1: assert what a poll delivers (untorn, unmixed, in order, none
             lost, status no older than the companion's write before the group);
             only meaningful with WAIT
     ONLY24  1: assert that a host's first group comes with the companion's 24
             (true for one host, refuted for two: see check.sh)
     FAULT   0 the code as it is; otherwise one deliberate fault (the F_ table
             below), each of which must give a counterexample.

   Each step cites the statement of the code it models, as
   "@code FILE:FUNCTION: statement @ ACCESS WORD[*N]": citations.py checks that
   the statements stand in the code in the order cited and that every access to
   a block word in a cited function is cited, and the word-seam test records
   the accesses the code makes and compares them, in order, with the ACCESS WORD
   parts. "@code-only" cites an access the model leaves out, with why.

   Orders: the library's accesses (read_word, write_word, take_slot,
   give_back_slot, replace_word) are sequentially consistent read-modify-writes
   or exchanges, each a full barrier. The companion's are weaker: peek_word is
   an acquire load and publish_word a release store, while its status and count
   accesses are the library's. The model runs every access as one sequentially
   consistent step; that covers the companion's weaker ones because all its
   stores to a slot are ordered by release before the ready value, its peek by
   acquire before them, and every load it makes of a host-written word pairs
   with a host access that is itself a full barrier (the x86-TSO and AArch64
   litmus runs of the hand-over forbid every bad outcome). Data values are
   publication numbers, so a host can tell which publication each word came
   from. */

#ifndef HOSTS
#define HOSTS 2
#endif
#ifndef CAP
#define CAP HOSTS
#endif
#ifndef TRIES
#define TRIES 1
#endif
#ifndef WRAP
#define WRAP 256
#endif
#ifndef PUBS
#define PUBS 2
#endif
#ifndef WAIT
#define WAIT 1
#endif
#ifndef DELIVERY
#define DELIVERY WAIT
#endif
#ifndef ONLY24
#define ONLY24 0
#endif
#ifndef REFUSE
#define REFUSE 0
#endif
#ifndef POLLERS
#define POLLERS HOSTS
#endif
#ifndef FAULT
#define FAULT 0
#endif

#define F_PLAIN_CLEAR   1  /* the clear is a plain store of 0 */
#define F_DATA_AFTER    2  /* the companion writes the data after the ready value */
#define F_STATUS_FIRST  3  /* the poll reads the status word before the ready word */
#define F_COUNT_GE      4  /* T = 24 when the count is at or past our number */
#define F_TAKE_SPLIT    5  /* the slot is taken by a read and a store, not fetch-add */
#define F_PARAMS_AFTER  6  /* the parameters are written after the post */
#define F_NO_ZERO       7  /* the attach leaves the slot's stale ready value */
#define F_CLEAR_WRONG   8  /* the clear compares with another value: never clears */
#define F_VERIFY_REFUSED 9 /* a refused post is verified all the same */
#define F_HOST_STOPS   10  /* a host stops polling after its first group */
#define F_NO_COMPANION 11  /* the companion never runs */
#define F_STATUS_LATE  12  /* the companion writes 24 after the first group's ready value */
#define F_NO_GIVE_BACK 13  /* a refused attach keeps its take of the count */
#define F_GIVE_BACK_SPLIT 14 /* the take is given back by a read and a store */

#define GROUP(n) (((n) - 1) % 3 + 1)   /* Engine::default_step: group 1 + n mod 3 */
#define STALE 8                        /* a ready value a previous host left (group 1) */

/* The block: the header's count and status words, and per slot the ready word,
   one info word, the ten parameters as one word, two words for each group. */
byte count;
byte status;
byte ready[CAP];
byte info[CAP];
byte param[CAP];
byte data[CAP * 3 * 2];
#define DATA(k, g, j) data[((k) * 3 + (g) - 1) * 2 + (j)]

/* Ghost state, read only by assertions and the claims. */
byte takes;                /* fetch-adds of the count that found a slot */
byte owner[CAP];           /* which host took each slot */
byte status_version;       /* every status write makes the word newer: status == version */
#if ONLY24
bool status_24;            /* the word holds a 24 the companion wrote */
#endif
bool said_24[CAP];         /* the companion wrote the 24 for the slot's first group */
byte ready_seq[CAP];       /* ready-value stores into each slot, by anyone */
bool served[CAP];          /* the companion made its last publication there */
byte serving;              /* clients whose last group is not yet taken */
byte finished;             /* hosts at the end of their run */

chan post = [HOSTS * TRIES] of { byte };   /* the window's message queue: lParam = k + 1 */

#if ONLY24
#define NOTE_24(is24) ; status_24 = is24
#else
#define NOTE_24(is24)
#endif
inline write_status(v, is24) {
  d_step { status_version++; status = status_version NOTE_24(is24) }
}

/* Scenario steps, which the model leaves out: what they store is the host's
   data, not the hand-over's. */
/* @code-only tools/companion/engine.cpp:Engine::run_step: pr::write_word(*pr::status_word(base_), s.values[0]); @ write status -- a scenario's status, written between groups like any other host's marker: a poll reads it or a later one */
/* @code-only tools/companion/engine.cpp:Engine::run_step: if (pr::peek_word(pr::slot_words(base_, number - 1)[pr::kReadyWord]) != 0) { @ peek ready -- the "taken" step only waits, like the publication's own peek */

#if PUBS > 0
/* The companion's answers to one client. */
proctype server(byte k) {
  byte n = 1;
  do
  :: n > PUBS -> break
  :: else ->
#if WAIT
     /* @code protocol/slot.h:publish_group: if (peek_word(slot[kReadyWord]) != 0) return false; @ peek ready */
     (ready[k] == 0);
#endif
#if FAULT != F_STATUS_LATE
     /* @code tools/companion/engine.cpp:Engine::run_step: pr::write_word(*pr::status_word(base_), pr::kStatusVerified); @ write status */
     if
     :: n == 1 -> write_status(24, true); said_24[k] = true
     :: else -> skip
     fi;
#endif
     /* @code tools/companion/engine.cpp:Engine::run_step: if (!send_group(number, c, static_cast<std::uint32_t>(s.group), s.values)) { @ calls */
     /* @code tools/companion/engine.cpp:Engine::send_group: if (!pr::publish_group(pr::slot_words(base_, number - 1), g, group, c.info1, info2, static_cast<std::uint32_t>(c.low))) @ calls */
#if FAULT == F_DATA_AFTER
     d_step { ready[k] = GROUP(n) * 8; ready_seq[k]++ };
#endif
     /* @code protocol/slot.h:publish_group: publish_word(slot[kInfoWord1], info1); @ publish info1 */
     /* @code protocol/slot.h:publish_group: publish_word(slot[kInfoWord2], info2); @ publish info2 */
     info[k] = n;
     /* @code protocol/slot.h:publish_group: for (std::size_t j = 0; j < kGroupIntegers; ++j) publish_word(slot[first + j], group.integers[j]); @ publish group*4 */
     DATA(k, GROUP(n), 0) = n;
     /* @code protocol/slot.h:publish_group: for (std::size_t d = 0; d < kGroupDecimals; ++d) publish_word(slot[first + kGroupIntegers + d], group.hundredths[d]); @ publish group+4*2 */
     DATA(k, GROUP(n), 1) = n;
#if FAULT != F_DATA_AFTER
     /* @code protocol/slot.h:publish_group: publish_word(slot[kReadyWord], ready_value(g, low_bits)); @ publish ready */
     d_step { ready[k] = GROUP(n) * 8; ready_seq[k]++ };
#endif
#if FAULT == F_STATUS_LATE
     if
     :: n == 1 -> write_status(24, true); said_24[k] = true
     :: else -> skip
     fi;
#endif
     n++
  od;
  skip;
  d_step { served[k] = true; n = 0 };
  /* done once the host has taken the last group */
  (ready[k] == 0);
  serving--
}
#endif

/* The companion's window: each message names client k + 1, and its parameters
   are read then. */
proctype companion() {
  byte num;
end_wait:
  do
  :: post?num ->
     /* @code tools/companion/engine.cpp:Engine::attach: if (const pr::Word count = pr::read_word(*pr::client_count(base_)); client > count) { @ read count */
     assert(num <= count);
     /* @code tools/companion/engine.cpp:Engine::attach: c.params[n] = pr::read_word(slot[pr::kFirstParamWord + n]); @ read param*10 */
     assert(param[num - 1] == owner[num - 1]);
#if PUBS > 0
#if POLLERS < HOSTS
     if
     :: owner[num - 1] > POLLERS -> num = 0  /* a host that only attaches */
     :: else -> atomic { serving++; run server(num - 1); num = 0 }
     fi
#else
     atomic { serving++; run server(num - 1); num = 0 }
#endif
#else
     num = 0
#endif
  od
}

/* One host: FZPO, then Processing until its groups are in. */
proctype host(byte id) {
  byte k;        /* the slot taken */
#if TRIES > 1
  byte tries;
#endif
  bool posted;
  bool verified; /* T = 24 */
  byte got;      /* groups delivered */
  byte r, g, i, a, b, s, seq;
  byte seen;     /* the status when the ready value was read (ghost) */
  bool seen_24;  /* the companion's 24 for this slot was written by then (ghost) */
#if ONLY24
  bool s24;      /* what was read is the companion's 24 (ghost) */
#define READ_24 s24 = status_24
#define FORGET_24 s24 = false
#else
#define READ_24 skip
#define FORGET_24 skip
#endif

#if TRIES > 1
attach:
  tries++;
#endif
  /* @code bridge/exports.cpp:FZPO: const int32_t k = pr::take_slot(*pr::client_count(base)); @ take count */
#if FAULT == F_TAKE_SPLIT
  k = count;
  d_step { count = (k + 1) % WRAP; if :: k < CAP -> takes++; assert(owner[k] == 0); owner[k] = id :: else -> skip fi };
#else
  d_step { k = count; count = (count + 1) % WRAP;
           if :: k < CAP -> takes++; assert(owner[k] == 0); owner[k] = id :: else -> skip fi };
#endif
#if CAP < HOSTS
  /* FZPO: if (!pr::slot_fits(k, view_bytes)): no room, Error QL003 */
  if
  :: k >= CAP ->
#if FAULT == F_GIVE_BACK_SPLIT
     r = count;
     count = (r + WRAP - 1) % WRAP;
     r = 0;
#elif FAULT != F_NO_GIVE_BACK
     /* @code bridge/exports.cpp:FZPO: pr::give_back_slot(*pr::client_count(base)); @ give_back count */
     count = (count + WRAP - 1) % WRAP;
#endif
     k = 0;
#if TRIES > 1
     if
     :: tries < TRIES -> goto attach
     :: else -> goto done
     fi
#else
     goto done
#endif
  :: else -> skip
  fi;
#endif
  /* @code bridge/exports.cpp:FZPO: pr::write_word(*pr::status_word(base), pr::kAttachMarker); @ write status */
  write_status(0, false);
  /* @code bridge/exports.cpp:FZPO: pr::write_word(slot[pr::kReadyWord], 0); @ write ready */
  /* @code bridge/exports.cpp:FZPO: for (std::size_t n = 0; n < pr::kParamCount; ++n) pr::write_word(slot[pr::kFirstParamWord + n], F[n]); @ write param*10 */
  /* One step: nobody else touches the slot until the post names it. */
  d_step {
#if FAULT != F_NO_ZERO
    ready[k] = 0; ready_seq[k]++;
#endif
#if FAULT != F_PARAMS_AFTER
    param[k] = id;
#endif
    skip
  };
  /* FZPO: pf::post_message(window, message, 0, num_broker): the window takes it,
     or Windows refuses it (an elevated companion) */
#if REFUSE
  if
  :: post!(k + 1); posted = true
  :: posted = false
  fi;
#else
  post!(k + 1); posted = true;
#endif
#if FAULT == F_PARAMS_AFTER
  param[k] = id;
#endif
  /* FZPO: if (!posted) return result; then pf::sleep_ms(pr::kAttachPauseMs) is no
     step: the model has no clock, so the companion may have done anything by then */
#if FAULT != F_VERIFY_REFUSED
  if
  :: !posted -> goto done
  :: else -> skip
  fi;
#endif
  /* T = 24 only when the companion was told and no other attach came between */
  /* @code bridge/exports.cpp:FZPO: if (pr::read_word(*pr::client_count(base)) == num_broker) *T = pr::kAttachVerified; @ read count */
#if FAULT == F_COUNT_GE
  d_step { verified = count >= k + 1; assert(!verified || (posted && takes == k + 1)) };
#else
  d_step { verified = count == k + 1; assert(!verified || (posted && takes == k + 1)) };
#endif
  if
  :: !posted || id > POLLERS -> goto done
  :: else -> skip
  fi;

#if PUBS > 0
  /* The host's loop: Processing(&status, slot, ...) again and again. A poll
     that finds no group changes nothing, so only polls that find one are
     steps: the read of the ready word waits for a group to read. */
  do
  :: got == PUBS -> break
  :: served[k] && ready[k] == 0 -> break   /* nothing more will come (ghost test) */
#if FAULT == F_HOST_STOPS
  :: got == 1 -> break
#endif
  ::
#if FAULT == F_STATUS_FIRST
     got < PUBS -> s = status; READ_24;
#endif
     /* @code bridge/exports.cpp:Processing: const int32_t ready = pr::read_word(L[pr::kReadyWord]); @ read ready */
     d_step { ready[k] >= 8 && ready[k] < 32 -> r = ready[k]; seq = ready_seq[k]; g = r / 8; seen = status; seen_24 = said_24[k] };
        /* @code bridge/exports.cpp:Processing: if (pr::copyable_group(pr::ready_group(ready))) return take_group(Fs, L, ready, Ql, Ql2, Tsig); @ calls */
        /* @code bridge/exports.cpp:take_group: Ql[pr::kTqlInfo1] = pr::read_word(L[pr::kInfoWord1]); @ read info1 */
        /* @code bridge/exports.cpp:take_group: Ql[pr::kTqlInfo2] = pr::read_word(L[pr::kInfoWord2]); @ read info2 */
        i = info[k];
        /* @code bridge/exports.cpp:take_group: for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) integers[j] = pr::read_word(words[j]); @ read group*4 */
        a = DATA(k, g, 0);
        /* @code bridge/exports.cpp:take_group: decimals[d] = pr::from_hundredths(pr::read_word(words[pr::kGroupIntegers + d])); @ read group+4*2 */
        b = DATA(k, g, 1);
        /* A value stored since the read must survive the clear. */
        /* @code bridge/exports.cpp:take_group: pr::replace_word(L[pr::kReadyWord], ready, 0); @ replace ready */
#if FAULT == F_PLAIN_CLEAR
        d_step { ready[k] = 0; ready_seq[k]++; assert(ready_seq[k] == seq + 1 || ready[k] != 0) };
#elif FAULT == F_CLEAR_WRONG
        d_step { if :: ready[k] == g -> ready[k] = 0; ready_seq[k]++ :: else -> skip fi;
                 assert(ready_seq[k] == seq + 1 || ready[k] != 0) };
#else
        d_step { if :: ready[k] == r -> ready[k] = 0; ready_seq[k]++ :: else -> skip fi;
                 assert(ready_seq[k] == seq + 1 || ready[k] != 0) };
#endif
        /* Then what the poll delivered, and its locals forgotten. */
        /* @code bridge/exports.cpp:take_group: return take_status(Fs, Ql, Tsig); @ calls */
        /* @code bridge/exports.cpp:Processing: return take_status(Fs, Ql, Tsig); @ calls */
        /* @code bridge/exports.cpp:take_status: const int32_t s = pr::read_word(*Fs); @ read status */
        d_step {
#if FAULT != F_STATUS_FIRST
          s = status; READ_24;
#endif
#if DELIVERY
          assert(a == b);                      /* not torn */
          assert(a == i && GROUP(a) == g);     /* not mixed: info, data and ready of one publication */
          assert(a == got + 1);                /* none lost, none twice, in order */
          /* The promise: what a poll reads is the status the companion wrote
             before the group's ready value, or one written since (another
             host's attach marker among them). */
          assert(s >= seen && (got > 0 || seen_24));
#endif
#if ONLY24
          assert(got > 0 || s24);              /* the first group with the companion's 24 */
#endif
          got++; r = 0; g = 0; i = 0; a = 0; b = 0; s = 0; FORGET_24; seq = 0; seen = 0; seen_24 = false
        }
  od;
#if DELIVERY && FAULT != F_HOST_STOPS
  assert(got == PUBS);
#endif
#endif
done:
  skip;
  d_step { finished++; k = 0; posted = false; verified = false; got = 0 }
}

init {
  byte id = 1, j = 0;
  /* Slots a previous host used: a stale ready value over stale data. */
  d_step {
    do
    :: j < CAP -> ready[j] = STALE; j++
    :: else -> break
    od
  };
#if FAULT != F_NO_COMPANION
  run companion();
#endif
  atomic {
    do
    :: id <= HOSTS -> run host(id); id++
    :: else -> break
    od
  }
}

/* Progress, under weak fairness (a companion that waits is a loop that looks
   again): every host comes to the end of its run, the companion took every
   message posted to it, and every client it answered took its last group. */
ltl all_served { <> (finished == HOSTS && len(post) == 0 && serving == 0) }
