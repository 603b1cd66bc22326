import { useLayoutEffect, useRef, type ReactNode } from 'react';

export const DESIGN_WIDTH = 400;
export const DESIGN_HEIGHT = 720;
const SAFE_TOP = 24;
const RESIZING_MS = 200;

// The 400 by 720 design canvas: it always fills the viewport and is shrunk to fit, never
// enlarged.
export function FittedViewport({ children }: { children?: ReactNode }) {
  const viewportRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const viewport = viewportRef.current;
    const canvas = canvasRef.current;
    if (!viewport || !canvas) return undefined;
    let resizingTimer: ReturnType<typeof setTimeout> | null = null;

    const fit = () => {
      const width = viewport.clientWidth;
      const height = viewport.clientHeight;
      if (width === 0 || height === 0) return;
      canvas.setAttribute('data-resizing', 'true');
      if (resizingTimer !== null) clearTimeout(resizingTimer);
      resizingTimer = setTimeout(() => {
        resizingTimer = null;
        canvas.removeAttribute('data-resizing');
      }, RESIZING_MS);
      const scale = Math.min(1, width / DESIGN_WIDTH, height / DESIGN_HEIGHT);
      canvas.style.width = `${width / scale}px`;
      canvas.style.height = `${height / scale}px`;
      canvas.style.transform = `scale(${scale})`;
      canvas.style.setProperty('--mac-safe-top', `${SAFE_TOP / scale}px`);
    };

    fit();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(fit) : null;
    observer?.observe(viewport);
    return () => {
      observer?.disconnect();
      if (resizingTimer !== null) clearTimeout(resizingTimer);
    };
  }, []);

  return (
    <div className="app-fitted-viewport" ref={viewportRef}>
      <div className="app-fitted-canvas" ref={canvasRef}>
        {children}
      </div>
    </div>
  );
}
