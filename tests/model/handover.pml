/* The hand-over between hosts and the companion, every interleaving of it.

   Built with -D to choose what runs (check.sh runs every combination):
     HOSTS   2 or 3 hosts attaching at once, each to the slot it takes
     POLLERS how many of them then poll for groups (the others only attach,
             resetting the shared status word as they do)
     PUBS    publications the companion makes into each slot (1..3)
     WAIT    1: the companion waits for the clear before publishing again
             (protocol/slot.h publish_group's peek); 0: it does not
     DELIVERY 1: assert what a poll delivers (untorn, unmixed, in order, none
             lost, status no older than the group); only meaningful with WAIT
     FAULT   0 the code as it is; otherwise one deliberate fault (see fault.h
             in check.sh's table), each of which must give a counterexample.

   A block word is one Promela variable, and a step that is one atomic access in
   protocol/word.h (read_word, write_word, take_slot, replace_word, and the
   companion's peek_word and publish_word) is one Promela statement or one
   d_step: those are sequentially consistent, so interleaving them is the whole
   of what the hardware may do. Data values are publication numbers, so a host
   can tell which publication each word came from. */

#ifndef HOSTS
#define HOSTS 2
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

#define GROUP(n) (((n) - 1) % 3 + 1)   /* Engine::default_step: group 1 + n mod 3 */
#define STALE 8                        /* a ready value a previous host left (group 1) */

/* The block: the header's count and status words, and per slot the ready word,
   one info word, the ten parameters as one word, two words for each group. */
byte count;
byte status;
byte ready[HOSTS];
byte info[HOSTS];
byte param[HOSTS];
byte data[HOSTS * 3 * 2];
#define DATA(k, g, j) data[((k) * 3 + (g) - 1) * 2 + (j)]

/* Ghost state, read only by assertions and the end-of-run checks. */
byte takes;                /* fetch-adds of the count so far */
byte owner[HOSTS];         /* which host took each slot */
byte status_version;       /* every status write makes the word newer: status == version */
byte ready_seq[HOSTS];     /* ready-value stores into each slot, by anyone */
bool served[HOSTS];        /* the companion made its last publication there */
byte finished;             /* hosts at the end of their run */

chan post = [HOSTS] of { byte };   /* the window's message queue: lParam = k + 1 */

inline write_status(v) {
  d_step { status_version++; status = status_version }
}

#if PUBS > 0
/* tools/companion/engine.cpp Engine::step's answers to one client, through
   protocol/slot.h publish_group. */
proctype server(byte k) {
  byte n = 1;
  do
  :: n > PUBS -> break
  :: else ->
#if WAIT
     /* publish_group: peek_word(slot[kReadyWord]) != 0 -> false, retried later */
     (ready[k] == 0);
#endif
     /* Engine::run_step: status 24 just before the first group's ready word */
     if
     :: n == 1 -> write_status(24)
     :: else -> skip
     fi;
#if FAULT == F_DATA_AFTER
     d_step { ready[k] = GROUP(n) * 8; ready_seq[k]++ };
#endif
     /* publish_group: publish_word(slot[kInfoWord1..2], ...), then the group's words */
     info[k] = n;
     DATA(k, GROUP(n), 0) = n;
     DATA(k, GROUP(n), 1) = n;
#if FAULT != F_DATA_AFTER
     /* publish_group: publish_word(slot[kReadyWord], ready_value(g, low_bits)), last */
     d_step { ready[k] = GROUP(n) * 8; ready_seq[k]++ };
#endif
     n++
  od;
  skip;
  d_step { served[k] = true; n = 0 }
}
#endif

/* Engine::attach: the message names client k + 1; its parameters are read then. */
proctype companion() {
  byte num;
end_wait:
  do
  :: post?num ->
     /* Engine::attach: c.params[n] = read_word(slot[kFirstParamWord + n]) */
     assert(param[num - 1] == owner[num - 1]);
#if PUBS > 0
#if POLLERS < HOSTS
     if
     :: owner[num - 1] > POLLERS -> num = 0  /* a host that only attaches */
     :: else -> atomic { run server(num - 1); num = 0 }
     fi
#else
     atomic { run server(num - 1); num = 0 }
#endif
#else
     num = 0
#endif
  od
}

/* One host: bridge/exports.cpp FZPO, then Processing until its groups are in. */
proctype host(byte id) {
  byte k;        /* the slot taken */
  bool posted;
  bool verified; /* T = 24 */
  byte got;      /* groups delivered */
  byte r, g, i, a, b, s, seq;
  byte seen;     /* the status when the ready value was read (ghost) */

  /* FZPO: const int32_t k = pr::take_slot(*pr::client_count(base)) */
#if FAULT == F_TAKE_SPLIT
  k = count;
  d_step { count = k + 1; takes++; assert(owner[k] == 0); owner[k] = id };
#else
  d_step { k = count; count++; takes++; assert(owner[k] == 0); owner[k] = id };
#endif
  /* FZPO: write_word(*pr::status_word(base), pr::kAttachMarker) */
  write_status(0);
  /* FZPO: write_word(slot[pr::kReadyWord], 0), then write_word(slot[
     pr::kFirstParamWord + n], F[n]) for the ten. One step: nobody else touches
     the slot until the post names it. */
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
  /* FZPO: if (pr::read_word(*pr::client_count(base)) == num_broker) *T = 24 */
  /* T = 24 only when the companion was told and no other attach came between */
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
  ::
#if FAULT == F_STATUS_FIRST
     got < PUBS -> s = status;
#endif
     /* Processing: const int32_t ready = pr::read_word(L[pr::kReadyWord]);
        switch (pr::ready_group(ready)): case 1..3: copy_group<g> */
     d_step { ready[k] >= 8 && ready[k] < 32 -> r = ready[k]; seq = ready_seq[k]; g = r / 8; seen = status };
        /* copy_group: Ql[kTqlInfo1..2] = read_word(L[kInfoWord1..2]) */
        i = info[k];
        /* copy_group: the group's integers and decimals, one read_word each */
        a = DATA(k, g, 0);
        b = DATA(k, g, 1);
        /* copy_group: pr::replace_word(L[pr::kReadyWord], ready, 0); a value
           stored since the read must survive it */
#if FAULT == F_PLAIN_CLEAR
        d_step { ready[k] = 0; ready_seq[k]++; assert(ready_seq[k] == seq + 1 || ready[k] != 0) };
#elif FAULT == F_CLEAR_WRONG
        d_step { if :: ready[k] == g -> ready[k] = 0; ready_seq[k]++ :: else -> skip fi;
                 assert(ready_seq[k] == seq + 1 || ready[k] != 0) };
#else
        d_step { if :: ready[k] == r -> ready[k] = 0; ready_seq[k]++ :: else -> skip fi;
                 assert(ready_seq[k] == seq + 1 || ready[k] != 0) };
#endif
        /* Processing: const int32_t s = pr::read_word(*Fs), after the group;
           then what the poll delivered, and its locals forgotten */
        d_step {
#if FAULT != F_STATUS_FIRST
          s = status;
#endif
#if DELIVERY
          assert(a == b);                      /* not torn */
          assert(a == i && GROUP(a) == g);     /* not mixed: info, data and ready of one publication */
          assert(a == got + 1);                /* none lost, none twice, in order */
          assert(s >= seen);                   /* the status no older than the group's ready value */
#endif
          got++; r = 0; g = 0; i = 0; a = 0; b = 0; s = 0; seq = 0; seen = 0
        }
  od;
#if DELIVERY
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
    :: j < HOSTS -> ready[j] = STALE; j++
    :: else -> break
    od
  };
  run companion();
  atomic {
    do
    :: id <= HOSTS -> run host(id); id++
    :: else -> break
    od
  }
}

/* Progress, under weak fairness (a companion that waits is a loop that looks
   again): every host comes to the end of its run. */
ltl all_finish { <> (finished == HOSTS) }
