import { useCallback, useLayoutEffect, useRef } from 'react';

// One function for the life of the view that always calls the latest handler, so memoised rows
// and cards are not redrawn because the view switch handed in a new closure.
export function useLatestCallback<Args extends unknown[], Result>(
  handler: (...args: Args) => Result,
): (...args: Args) => Result {
  const ref = useRef(handler);
  useLayoutEffect(() => {
    ref.current = handler;
  });
  return useCallback((...args: Args) => ref.current(...args), []);
}
