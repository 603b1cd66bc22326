import { useLayoutEffect, type RefObject } from 'react';

export type BottomStackRefs = {
  stack: RefObject<HTMLElement | null>;
  track: RefObject<HTMLElement | null>;
  runtime: RefObject<HTMLElement | null>;
  packageSlot: RefObject<HTMLElement | null>;
};

function px(value: number): string {
  return `${Math.max(0, value)}px`;
}

// Measures the sliding stack after the first layout and whenever the track, the runtime card or
// the package slot changes size; the style sheet animates only what follows the first
// measurement.
export function useBottomStack({ stack, track, runtime, packageSlot }: BottomStackRefs) {
  useLayoutEffect(() => {
    const stackElement = stack.current;
    const trackElement = track.current;
    const runtimeElement = runtime.current;
    const slotElement = packageSlot.current;
    if (!stackElement || !trackElement || !runtimeElement || !slotElement) return undefined;

    const measure = () => {
      // Heights in the canvas's own pixels: the client rectangles include the scale of a fitted
      // canvas in a small window, the custom properties do not.
      const box = trackElement.getBoundingClientRect();
      const scale = trackElement.offsetWidth > 0 && box.width > 0 ? box.width / trackElement.offsetWidth : 1;
      const height = (element: HTMLElement) => element.getBoundingClientRect().height / scale;
      const gap = parseFloat(getComputedStyle(trackElement).rowGap) || 0;
      const trackHeight = box.height / scale;
      const offset = height(runtimeElement) + gap;
      const slotHeight = height(slotElement);
      stackElement.style.setProperty('--home-stack-offset', px(offset));
      stackElement.style.setProperty('--home-stack-disconnected-height', px(trackHeight - offset));
      stackElement.style.setProperty('--home-stack-connected-height', px(trackHeight - slotHeight - gap));
      stackElement.setAttribute('data-ready', 'true');
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    for (const element of [trackElement, runtimeElement, slotElement]) observer.observe(element);
    return () => observer.disconnect();
  }, [stack, track, runtime, packageSlot]);
}
