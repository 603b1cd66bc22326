import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import { AppWindowShell } from '../../../src/app/AppWindowShell';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';

// The page as main.tsx renders it.
export function renderApp() {
  return render(
    <SettingsProvider>
      <I18nProvider>
        <AppWindowShell />
      </I18nProvider>
    </SettingsProvider>,
  );
}

// Runs timers and the promise continuations they release.
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export async function settle(): Promise<void> {
  await advance(0);
  await advance(0);
}
