import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';

export type DragScrollOptions = {
  primaryMouseButtonOnly?: boolean;
  trackDragging?: boolean;
  preventDefaultThreshold?: number;
  suppressClickThreshold?: number;
  handleLostPointerCapture?: boolean;
  preventNativeDrag?: boolean;
  verticalWheelToHorizontal?: boolean;
  // A change re-attaches the wheel handler (the element's content changed).
  contentKey?: unknown;
};

type DragRecord = { pointerId: number; startX: number; startScrollLeft: number };

// Sideways scrolling of a strip by dragging it, and optionally by the vertical mouse wheel.
export function useDragScroll<T extends HTMLElement = HTMLElement>({
  primaryMouseButtonOnly = false,
  trackDragging = false,
  preventDefaultThreshold,
  suppressClickThreshold,
  handleLostPointerCapture = false,
  preventNativeDrag = false,
  verticalWheelToHorizontal = false,
  contentKey,
}: DragScrollOptions = {}) {
  const scrollRef = useRef<T | null>(null);
  const dragRef = useRef<DragRecord | null>(null);
  const suppressClickRef = useRef(false);
  const [isDragging, setIsDragging] = useState(false);

  const onPointerDown = useCallback(
    (event: ReactPointerEvent<T>) => {
      if (primaryMouseButtonOnly && event.pointerType === 'mouse' && event.button !== 0) return;
      const element = scrollRef.current;
      if (!element) return;
      dragRef.current = { pointerId: event.pointerId, startX: event.clientX, startScrollLeft: element.scrollLeft };
      suppressClickRef.current = false;
      if (trackDragging) setIsDragging(true);
      try {
        element.setPointerCapture(event.pointerId);
      } catch {
        // A pointer that is already gone cannot be captured; the drag still works inside.
      }
    },
    [primaryMouseButtonOnly, trackDragging],
  );

  const onPointerMove = useCallback(
    (event: ReactPointerEvent<T>) => {
      const drag = dragRef.current;
      const element = scrollRef.current;
      if (!drag || !element || event.pointerId !== drag.pointerId) return;
      const dx = event.clientX - drag.startX;
      if (suppressClickThreshold !== undefined && Math.abs(dx) > suppressClickThreshold) {
        suppressClickRef.current = true;
      }
      element.scrollLeft = drag.startScrollLeft - dx;
      if (preventDefaultThreshold !== undefined && Math.abs(dx) > preventDefaultThreshold) {
        event.preventDefault();
      }
    },
    [preventDefaultThreshold, suppressClickThreshold],
  );

  const endDrag = useCallback(
    (event: ReactPointerEvent<T>) => {
      const drag = dragRef.current;
      if (!drag || event.pointerId !== drag.pointerId) return;
      dragRef.current = null;
      if (trackDragging) setIsDragging(false);
      const element = scrollRef.current;
      if (element?.hasPointerCapture?.(drag.pointerId)) element.releasePointerCapture(drag.pointerId);
    },
    [trackDragging],
  );

  const onDragStart = useCallback(
    (event: { preventDefault(): void }) => {
      if (preventNativeDrag) event.preventDefault();
    },
    [preventNativeDrag],
  );

  const onClickCapture = useCallback(
    (event: { preventDefault(): void; stopPropagation(): void }) => {
      if (suppressClickThreshold === undefined || !suppressClickRef.current) return;
      suppressClickRef.current = false;
      event.preventDefault();
      event.stopPropagation();
    },
    [suppressClickThreshold],
  );

  useEffect(() => {
    const element = scrollRef.current;
    if (!verticalWheelToHorizontal || !element) return undefined;
    const onWheel = (event: WheelEvent) => {
      if (Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
      element.scrollLeft += event.deltaY;
      event.preventDefault();
    };
    // Not passive: the page must not scroll while the strip does.
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [verticalWheelToHorizontal, contentKey]);

  return {
    scrollRef,
    isDragging: trackDragging ? isDragging : false,
    dragHandlers: {
      onPointerDown,
      onPointerMove,
      onPointerUp: endDrag,
      onPointerCancel: endDrag,
      ...(handleLostPointerCapture ? { onLostPointerCapture: endDrag } : {}),
      onDragStart,
      onClickCapture,
    },
  };
}
