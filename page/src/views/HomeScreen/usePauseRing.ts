import { useLayoutEffect, type RefObject } from 'react';
import { pauseProgress, pauseRingStart } from './homeModel';

const PAUSE_RING_PROPERTY = '--home-pause-ring-start';
const FRAME_INTERVAL_MS = 100;

// Writes the pause arc on the ring: once at once, then on animation frames at most every 100 ms
// of frame time until the window has run out. Through the style object: the page's policy
// refuses style attributes.
export function usePauseRing(
  ringRef: RefObject<HTMLElement | null>,
  paused: boolean,
  pauseStartedAtMs: number | null,
  pauseUntilMs: number | null,
) {
  useLayoutEffect(() => {
    const ring = ringRef.current;
    if (!ring) return undefined;
    if (!paused) {
      ring.style.setProperty(PAUSE_RING_PROPERTY, '100%');
      return undefined;
    }
    const write = () => {
      const progress = pauseProgress(Date.now(), pauseStartedAtMs, pauseUntilMs);
      ring.style.setProperty(PAUSE_RING_PROPERTY, pauseRingStart(progress));
      return progress;
    };
    if (write() >= 1) return undefined;
    let frame = 0;
    let lastWrittenAt: number | null = null;
    const tick = (time: number) => {
      if (lastWrittenAt === null) lastWrittenAt = time;
      if (time - lastWrittenAt >= FRAME_INTERVAL_MS) {
        lastWrittenAt = time;
        if (write() >= 1) return;
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [ringRef, paused, pauseStartedAtMs, pauseUntilMs]);
}
