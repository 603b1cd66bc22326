import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { storeRuntimeAppConfig } from '../../../src/app/runtimeConfig';
import { buildAffiliateInviteUrl } from '../../../src/components/buildAffiliateInviteUrl';
import { ConfirmDialog } from '../../../src/components/ConfirmDialog';
import { NoticeCard } from '../../../src/components/NoticeCard';
import { openAccountPage } from '../../../src/components/openAccountPage';
import { PageState } from '../../../src/components/PageState';
import { useDragScroll } from '../../../src/components/useDragScroll';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { translate } from '../../../src/i18n/translate';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { fail, ok, removeShell, RUNTIME_CONFIG, ScriptedShell } from '../scriptedShell';

const t = (key: Parameters<typeof translate>[1], params?: Record<string, unknown>) => translate(EN_MESSAGES, key, params);

function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

afterEach(() => {
  removeShell();
  storeRuntimeAppConfig(null);
});

describe('NoticeCard and PageState', () => {
  it('is dismissable only with both a label and a handler', () => {
    const onDismiss = vi.fn();
    const { container, rerender } = render(<NoticeCard title="T" description="D" dismissLabel="Dismiss" />);
    expect(container.querySelector('.notice-card--dismissable')).toBeNull();
    expect(screen.queryByRole('button')).toBeNull();
    rerender(<NoticeCard title="T" description="D" dismissLabel="Dismiss" onDismiss={onDismiss} />);
    const card = screen.getByRole('status');
    expect(card.classList.contains('notice-card--dismissable')).toBe(true);
    expect(card.getAttribute('aria-live')).toBe('polite');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('T');
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it('renders no empty title or hint paragraph', () => {
    const { container } = render(
      <PageState ariaLabel="Nodes" hint="Pull to retry">
        <button type="button">Retry</button>
      </PageState>,
    );
    expect(container.querySelector('.page-state-title')).toBeNull();
    expect(container.querySelector('.page-state-hint')?.textContent).toBe('Pull to retry');
    expect(screen.getByRole('status', { name: 'Nodes' })).toBeTruthy();
  });
});

describe('ConfirmDialog', () => {
  function renderDialog(isConfirming: boolean) {
    new ScriptedShell();
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    render(
      <Providers>
        <ConfirmDialog
          open
          title="Sign out?"
          description="You will be signed out"
          confirmText="Sign out"
          isConfirming={isConfirming}
          onCancel={onCancel}
          onConfirm={onConfirm}
        />
      </Providers>,
    );
    return { onCancel, onConfirm };
  }

  it('focuses Cancel and cancels on Escape and on the mask', () => {
    const { onCancel, onConfirm } = renderDialog(false);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    act(() => (document.querySelector('.confirm-dialog-mask') as HTMLElement).click());
    act(() => screen.getByRole('dialog').click());
    expect(onCancel).toHaveBeenCalledTimes(2);
    act(() => screen.getByRole('button', { name: 'Sign out' }).click());
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  it('while confirming ignores Escape and the mask, keeps the focus and disables every button', () => {
    const { onCancel } = renderDialog(true);
    expect(document.activeElement).toBe(document.body);
    fireEvent.keyDown(window, { key: 'Escape' });
    act(() => (document.querySelector('.confirm-dialog-mask') as HTMLElement).click());
    expect(onCancel).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Working…' })).toBeTruthy();
    const buttons = screen.getAllByRole('button') as HTMLButtonElement[];
    expect(buttons.map((button) => button.disabled)).toEqual([true, true, true]);
  });
});

describe('useDragScroll', () => {
  function Strip() {
    const { scrollRef, dragHandlers } = useDragScroll<HTMLDivElement>({ suppressClickThreshold: 3, verticalWheelToHorizontal: true });
    return (
      <div ref={scrollRef} data-testid="strip" {...dragHandlers}>
        <button type="button" onClick={onTagClick}>
          tag
        </button>
      </div>
    );
  }
  const onTagClick = vi.fn();

  it.each([
    [2, 1],
    [4, 0],
  ])('a drag of %i px lets %i click through, and only the next click is swallowed', (distance, clicks) => {
    onTagClick.mockClear();
    render(<Strip />);
    const strip = screen.getByTestId('strip');
    strip.scrollLeft = 50;
    fireEvent.pointerDown(strip, { pointerId: 1, clientX: 100, button: 0 });
    fireEvent.pointerMove(strip, { pointerId: 1, clientX: 100 - distance });
    fireEvent.pointerUp(strip, { pointerId: 1, clientX: 100 - distance });
    expect(strip.scrollLeft).toBe(50 + distance);
    act(() => screen.getByRole('button').click());
    expect(onTagClick).toHaveBeenCalledTimes(clicks);
    act(() => screen.getByRole('button').click());
    expect(onTagClick).toHaveBeenCalledTimes(clicks + 1);
  });

  it('turns a vertical wheel sideways and leaves a horizontal swipe to the browser', () => {
    render(<Strip />);
    const strip = screen.getByTestId('strip');
    const vertical = new WheelEvent('wheel', { deltaY: 30, deltaX: 2, cancelable: true });
    strip.dispatchEvent(vertical);
    expect(strip.scrollLeft).toBe(30);
    expect(vertical.defaultPrevented).toBe(true);
    const horizontal = new WheelEvent('wheel', { deltaY: 1, deltaX: 40, cancelable: true });
    strip.dispatchEvent(horizontal);
    expect(strip.scrollLeft).toBe(30);
    expect(horizontal.defaultPrevented).toBe(false);
  });

  it('tracks dragging only when asked', () => {
    const { result } = renderHook(() => useDragScroll({ trackDragging: true }));
    const element = document.createElement('div');
    result.current.scrollRef.current = element;
    act(() => result.current.dragHandlers.onPointerDown({ pointerId: 3, clientX: 0, button: 0, pointerType: 'mouse' } as never));
    expect(result.current.isDragging).toBe(true);
    act(() => result.current.dragHandlers.onPointerCancel({ pointerId: 3 } as never));
    expect(result.current.isDragging).toBe(false);
  });
});

describe('buildAffiliateInviteUrl', () => {
  it.each([
    [42.9, RUNTIME_CONFIG.affiliatesUrlPrefix, 'https://home.example/aff?id=42'],
    [7, ' https://home.example/r/ ', 'https://home.example/r/7'],
    [0, RUNTIME_CONFIG.affiliatesUrlPrefix, null],
    [-3, RUNTIME_CONFIG.affiliatesUrlPrefix, null],
    [Number.NaN, RUNTIME_CONFIG.affiliatesUrlPrefix, null],
    ['42', RUNTIME_CONFIG.affiliatesUrlPrefix, null],
    [42, '  ', null],
    [42, 'home.example/aff?id=', null],
    [42, 'javascript:alert(', null],
  ])('id %j with prefix %j gives %j', (id, prefix, expected) => {
    storeRuntimeAppConfig({ ...RUNTIME_CONFIG, affiliatesUrlPrefix: prefix });
    expect(buildAffiliateInviteUrl(id)).toBe(expected);
  });

  it('gives null before the configuration is ready', () => {
    expect(buildAffiliateInviteUrl(42)).toBeNull();
  });
});

describe('openAccountPage', () => {
  it.each([
    ['ok', ok({ autoauthUrl: 'https://secret.example/?token=t' }), null],
    ['AUTH_REAUTH_REQUIRED', fail('AUTH_REAUTH_REQUIRED', 'Please login again to continue'), t('error.AUTH_REAUTH_REQUIRED')],
    ['a refusal', 'reject' as const, t('common.unknownError')],
  ])('answers %s with %j', async (_name, answer, expected) => {
    const shell = new ScriptedShell({ 'auth:getAutoAuth': answer });
    expect(await openAccountPage('clientarea.php?action=invoices', t)).toBe(expected);
    expect(shell.callsOf('auth:getAutoAuth')[0].payload).toEqual({ redirectPath: 'clientarea.php?action=invoices' });
  });
});
