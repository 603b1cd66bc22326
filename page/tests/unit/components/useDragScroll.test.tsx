import { fireEvent, render } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { NodeRow } from '../../../src/components/NodeRow';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import { buildNodeList } from '../../../src/nodes/buildNodeList';
import { Providers, remoteConfig } from '../bridgeHarness';

// The tag strip of a node row: dragged sideways inside a button that must still be clickable.
function renderStrip() {
  const onClick = vi.fn();
  const [node] = buildNodeList([{ node: [{ id: 'n', tag: 'Netflix|Disney|Hulu' }] }]);
  const { container } = render(<NodeRow node={node} ariaLabel="Choose" onClick={onClick} />, { wrapper: Providers });
  const strip = container.querySelector('.node-tags') as HTMLElement;
  return { strip, onClick };
}

function drag(strip: HTMLElement, dx: number) {
  fireEvent.pointerDown(strip, { pointerId: 1, clientX: 100, button: 0 });
  fireEvent.pointerMove(strip, { pointerId: 1, clientX: 100 + dx });
  fireEvent.pointerUp(strip, { pointerId: 1, clientX: 100 + dx });
  fireEvent.click(strip);
}

beforeEach(() => {
  storeRuntimeAppConfig(remoteConfig({ tagPictureDownloadPrefix: 'https://cdn.taloma.example/' }));
});

describe('drag scrolling of the tag strip', () => {
  it('lets the click through after 2 pixels and swallows the one click after 4', () => {
    const { strip, onClick } = renderStrip();
    strip.scrollLeft = 50;
    drag(strip, -2);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(strip.scrollLeft).toBe(52);

    drag(strip, -4);
    expect(onClick).toHaveBeenCalledTimes(1);
    fireEvent.click(strip);
    expect(onClick).toHaveBeenCalledTimes(2);
  });

  it('turns a vertical wheel into a sideways scroll and leaves a horizontal one alone', () => {
    const { strip } = renderStrip();
    const vertical = new WheelEvent('wheel', { deltaY: 40, deltaX: 3, cancelable: true, bubbles: true });
    strip.dispatchEvent(vertical);
    expect(strip.scrollLeft).toBe(40);
    expect(vertical.defaultPrevented).toBe(true);

    const horizontal = new WheelEvent('wheel', { deltaY: 10, deltaX: 30, cancelable: true, bubbles: true });
    strip.dispatchEvent(horizontal);
    expect(strip.scrollLeft).toBe(40);
    expect(horizontal.defaultPrevented).toBe(false);
  });
});
