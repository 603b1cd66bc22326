import { act, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import { isValidEmail } from '../../../src/views/auth/isValidEmail';
import { ForgotPasswordScreen } from '../../../src/views/ForgotPasswordScreen/ForgotPasswordScreen';
import { LoginScreen } from '../../../src/views/LoginScreen/LoginScreen';
import { validateRegistration } from '../../../src/views/RegisterScreen/registerRules';
import { RegisterScreen } from '../../../src/views/RegisterScreen/RegisterScreen';
import { settlePage as settle } from '../settle';
import { fail, ok, removeShell, ScriptedShell, type Answer } from '../scriptedShell';

function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

function type(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

function submit(name: string) {
  act(() => screen.getByRole('button', { name }).click());
}

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
});

describe('isValidEmail', () => {
  it.each([
    ['a@b.c', true],
    ['ann.lee@mail.example.org', true],
    ['', false],
    ['a@b', false],
    ['a@.c', false],
    ['a@b.', false],
    ['@b.c', false],
    ['a b@c.d', false],
    ['a@b@c.d', false],
  ])('%j is %s', (email, valid) => {
    expect(isValidEmail(email)).toBe(valid);
  });
});

describe('LoginScreen', () => {
  async function renderLogin(scripts: Record<string, Answer> = {}, props: { prefillEmail?: string; prefillPassword?: string } = {}) {
    const shell = new ScriptedShell(scripts);
    const onLoginSuccess = vi.fn();
    render(
      <Providers>
        <LoginScreen
          onLoginSuccess={onLoginSuccess}
          onNavigateToRegister={vi.fn()}
          onNavigateToForgotPassword={vi.fn()}
          {...props}
        />
      </Providers>,
    );
    await settle();
    return { shell, onLoginSuccess };
  }

  it.each([
    ['', 'secret1', 'Please enter a valid email address'],
    ['ann@example', 'secret1', 'Please enter a valid email address'],
    ['ann@example.com', '      ', 'Please enter your password'],
  ])('refuses e-mail %j with password %j locally', async (email, password, message) => {
    const { shell } = await renderLogin();
    type('Email', email);
    type('Password', password);
    submit('Log In');
    expect(screen.getByRole('status', { name: 'Login Failed' }).textContent).toContain(message);
    expect((screen.getByLabelText('Email') as HTMLInputElement).getAttribute('aria-invalid')).toBe('true');
    expect(shell.callsOf('auth:login')).toHaveLength(0);
    // Typing clears the error.
    type('Password', 'x');
    expect(screen.queryByRole('status', { name: 'Login Failed' })).toBeNull();
  });

  it('sends the trimmed e-mail and the password as typed, once, and remembers the e-mail first', async () => {
    const { shell, onLoginSuccess } = await renderLogin({ 'auth:login': 'pending' });
    type('Email', '  ann@example.com ');
    type('Password', ' secret ');
    submit('Log In');
    const button = document.querySelector('.login-button') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe('Logging in…');
    act(() => button.click());
    expect(shell.callsOf('auth:login').map((call) => call.payload)).toEqual([
      { email: 'ann@example.com', password: ' secret ' },
    ]);
    expect((screen.getByLabelText('Email') as HTMLInputElement).disabled).toBe(true);
    await act(async () => {
      shell.release('auth:login', ok({ user: { email: 'ann@example.com' } }));
    });
    await settle();
    expect(shell.callsOf('auth:setLoginIdentity').map((call) => call.payload)).toEqual([{ email: 'ann@example.com' }]);
    expect(onLoginSuccess).toHaveBeenCalledWith({ user: { email: 'ann@example.com' } });
    expect(shell.channels().indexOf('auth:setLoginIdentity')).toBeGreaterThan(shell.channels().indexOf('auth:login'));
  });

  it.each<[string, Answer, string]>([
    ['a service error', fail('AUTH_INVALID_CREDENTIALS', 'bad'), 'Incorrect email or password. Please check and try again'],
    ['a refusal', 'reject', 'The login request failed. Please try again later'],
  ])('shows %s in the notice until dismissed', async (_name, answer, text) => {
    const { onLoginSuccess } = await renderLogin({ 'auth:login': answer });
    type('Email', 'ann@example.com');
    type('Password', 'secret1');
    submit('Log In');
    await settle();
    const notice = screen.getByRole('status', { name: 'Login Failed' });
    expect(notice.textContent).toContain(text);
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(screen.queryByRole('status', { name: 'Login Failed' })).toBeNull();
    expect(onLoginSuccess).not.toHaveBeenCalled();
    expect((document.querySelector('.login-button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('fills in the remembered e-mail, even over one typed meanwhile, and reads none with a prefill', async () => {
    const { shell } = await renderLogin({ 'auth:getLoginIdentity': 'pending' });
    type('Email', 'typed@example.com');
    await act(async () => shell.release('auth:getLoginIdentity', ok({ email: ' kept@example.com ' })));
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('kept@example.com');
    removeShell();
    document.body.innerHTML = '';
    const prefilled = await renderLogin({}, { prefillEmail: 'new@example.com', prefillPassword: 'pw1234' });
    expect(prefilled.shell.callsOf('auth:getLoginIdentity')).toHaveLength(0);
    expect((screen.getAllByLabelText('Password').at(-1) as HTMLInputElement).value).toBe('pw1234');
  });

  it('toggles the password between hidden and plain text', async () => {
    await renderLogin();
    const input = screen.getByLabelText('Password') as HTMLInputElement;
    const toggle = screen.getByRole('button', { name: 'Show password' });
    expect(input.type).toBe('password');
    act(() => toggle.click());
    expect(input.type).toBe('text');
    expect(screen.getByRole('button', { name: 'Hide password' }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('registration rules', () => {
  const valid = { firstName: 'Ann', lastName: 'Lee', email: 'ann@example.com', password: 'secret1', confirmPassword: 'secret1' };
  it.each([
    [{}, {}],
    [
      { firstName: ' ', lastName: '', email: '', password: '', confirmPassword: '' },
      {
        firstName: 'register.error.firstNameRequired',
        lastName: 'register.error.lastNameRequired',
        email: 'register.error.emailRequired',
        password: 'register.error.passwordRequired',
        confirmPassword: 'register.error.confirmPasswordRequired',
      },
    ],
    [{ email: 'ann@example' }, { email: 'register.error.invalidEmail' }],
    [{ password: '      ', confirmPassword: '      ' }, { password: 'register.error.passwordTooShort' }],
    [{ password: ' abc12 ', confirmPassword: ' abc12 ' }, { password: 'register.error.passwordTooShort' }],
    [{ confirmPassword: 'secret1 ' }, { confirmPassword: 'register.error.passwordMismatch' }],
  ])('%j gives %j', (changes, errors) => {
    expect(validateRegistration({ ...valid, ...changes })).toEqual(errors);
  });
});

describe('RegisterScreen', () => {
  it('shows every field error at once, clears one by typing, and sends trimmed names', async () => {
    const shell = new ScriptedShell({ 'auth:signup': ok({ email: 'ann@example.com', clientId: 9 }) });
    const onRegisterSuccess = vi.fn();
    render(
      <Providers>
        <RegisterScreen onBack={vi.fn()} onRegisterSuccess={onRegisterSuccess} />
      </Providers>,
    );
    submit('Create Account');
    expect(document.querySelectorAll('.auth-field-error')).toHaveLength(5);
    type('First name', ' Ann ');
    expect(document.querySelectorAll('.auth-field-error')).toHaveLength(4);
    type('Last name', 'Lee');
    type('Email', ' ANN@example.com ');
    type('Password', ' pass word ');
    type('Confirm password', ' pass word ');
    submit('Create Account');
    await settle();
    expect(shell.callsOf('auth:signup').map((call) => call.payload)).toEqual([
      { email: 'ANN@example.com', password: ' pass word ', firstName: 'Ann', lastName: 'Lee' },
    ]);
    expect(onRegisterSuccess).toHaveBeenCalledWith('ann@example.com', ' pass word ');
  });
});

describe('ForgotPasswordScreen', () => {
  it('checks the e-mail, then shows the success page with the trimmed e-mail', async () => {
    const shell = new ScriptedShell({ 'auth:requestPasswordReset': ok({ ok: true }) });
    const onDone = vi.fn();
    render(
      <Providers>
        <ForgotPasswordScreen onBack={vi.fn()} onDone={onDone} />
      </Providers>,
    );
    submit('Send Reset Link');
    expect(screen.getByText('Please enter your email')).toBeTruthy();
    type('Email', 'ann@');
    expect(screen.queryByText('Please enter your email')).toBeNull();
    submit('Send Reset Link');
    expect(screen.getByText('Please enter a valid email address')).toBeTruthy();
    type('Email', ' ann@example.com ');
    submit('Send Reset Link');
    await settle();
    expect(shell.callsOf('auth:requestPasswordReset')[0].payload).toEqual({ email: 'ann@example.com' });
    expect(screen.getByRole('heading', { name: 'Check Your Email' })).toBeTruthy();
    expect(screen.getByText('ann@example.com')).toBeTruthy();
    submit('Back to login');
    expect(onDone).toHaveBeenCalledWith('ann@example.com');
  });

  it('shows a service error under its own title', async () => {
    new ScriptedShell({ 'auth:requestPasswordReset': fail('AUTH_CLIENT_NOT_FOUND', 'no such client') });
    render(
      <Providers>
        <ForgotPasswordScreen onBack={vi.fn()} onDone={vi.fn()} />
      </Providers>,
    );
    type('Email', 'ann@example.com');
    submit('Send Reset Link');
    await settle();
    expect(screen.getByRole('status', { name: 'Reset Failed' })).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Check Your Email' })).toBeNull();
  });
});
