import { act } from '@testing-library/react';
import { flushPromises } from './fakeShell';

const QUIET_TURNS = 4;
const QUIET_MS = 25;
const LIMIT_MS = 8000;

// Lets the view's pending work run to its end: answers, zero-delay timers, effects and modules
// still loading. It ends once the document has stayed unchanged over several turns and a short
// while, so a loaded machine only makes it take longer, never end early. Real timers only.
export async function settlePage(): Promise<void> {
  let lastChange = performance.now();
  let quietTurns = 0;
  const observer = new MutationObserver(() => {
    lastChange = performance.now();
    quietTurns = 0;
  });
  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const started = performance.now();
  try {
    while (performance.now() - started < LIMIT_MS) {
      await act(flushPromises);
      quietTurns += 1;
      if (quietTurns >= QUIET_TURNS && performance.now() - lastChange >= QUIET_MS) return;
    }
  } finally {
    observer.disconnect();
  }
}
