import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, Rejection } from '../test/fake_native';
import { crash_diagnosis } from './crash_diagnosis';
import { CrashDialog, type CrashRequest } from './crash_dialog';

describe('crash_diagnosis', () => {
  const title = 'Игра закрылась. Код: 1.';
  it.each<[string, string[], string]>([
    ['out of memory beats java', ['Exception in thread "main" java.lang.OutOfMemoryError: Java heap space'], 'Игре не хватило памяти'],
    ['a heap the machine cannot reserve', ['Could not reserve enough space for 1048576000000KB object heap'], 'Игре не хватило памяти'],
    ['the video driver', ['[LWJGL] GLFW error 65542: GLX: No GLX display'], 'Проблема с видеодрайвером'],
    ['a mod', ['net.minecraftforge.fml.ModLoadingException: broken'], 'Не загрузился один из модов'],
    ['a mixin', ['Mixin apply for mod create failed'], 'Не загрузился один из модов'],
    ['a signature', ['Подпись манифеста не сошлась'], 'Сборка не прошла проверку подписи'],
    ['the network', ['java.net.SocketTimeoutException: connect timed out'], 'Проблема с интернетом'],
    ['the disk', ['java.io.IOException: No space left on device'], 'На диске не хватает места'],
    ['java itself', ['Error: could not find java.dll'], 'Проблема с Java'],
    ['nothing known', ['[render] frame 1'], 'Игра неожиданно закрылась'],
  ])('%s', (_name, lines, heading) => {
    expect(crash_diagnosis(title, lines).heading).toBe(heading);
  });

  it('reads the title alone when there are no lines', () => {
    expect(crash_diagnosis('Игра закрылась. Код: —.', []).heading).toBe('Игра неожиданно закрылась');
    expect(crash_diagnosis('Network unreachable', [])).toEqual({
      heading: 'Проблема с интернетом',
      hint: 'Проверь подключение или VPN и попробуй снова.',
    });
  });

  it('looks only at the last 400 lines', () => {
    const lines = ['java.lang.OutOfMemoryError', ...Array.from({ length: 400 }, (_, i) => `line ${i}`)];
    expect(crash_diagnosis(title, lines).heading).toBe('Игра неожиданно закрылась');
    expect(crash_diagnosis(title, lines.slice(1).concat('OutOfMemoryError')).heading).toBe('Игре не хватило памяти');
  });
});

describe('crash dialog', () => {
  let native: FakeNative;
  const request: CrashRequest = {
    title: 'Игра закрылась. Код: 1.',
    lines: ['err: <b>boom</b>', 'java.lang.OutOfMemoryError'],
    server: 'tfg',
  };
  beforeEach(() => {
    native = new FakeNative();
  });
  afterEach(cleanup);

  const send = () => screen.getByRole('button', { name: /Отправ/ });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('shows the diagnosis, the exit title and the log as text', () => {
    render(<CrashDialog request={request} onClose={() => {}} />);
    expect(screen.getByRole('heading').textContent).toBe('Игре не хватило памяти');
    expect(document.querySelector('.dlg-exit')?.textContent).toBe('Игра закрылась. Код: 1.');
    expect(document.querySelector('.dlg-log summary')?.textContent).toBe('Технический лог · 2 строк');
    expect(document.querySelector('.dlg-log pre')?.textContent).toBe('err: <b>boom</b>\njava.lang.OutOfMemoryError');
    expect(document.querySelector('.dlg-log b')).toBeNull();
  });

  it('says the log is empty when there are no lines', () => {
    render(<CrashDialog request={{ ...request, lines: [] }} onClose={() => {}} />);
    expect(document.querySelector('.dlg-log summary')?.textContent).toBe('Технический лог');
    expect(document.querySelector('.dlg-log pre')?.textContent).toBe('Лог пуст');
  });

  it('sends the title and the note, then stays disabled as sent', async () => {
    const waiting = native.deferred('send_report');
    render(<CrashDialog request={request} onClose={() => {}} />);
    fireEvent.input(document.querySelector('textarea')!, { target: { value: '   ' } });
    fireEvent.click(send());
    expect(send().textContent).toBe('Отправляем…');
    expect(send().getAttribute('aria-busy')).toBe('true');
    expect((send() as HTMLButtonElement).disabled).toBe(true);
    expect(native.named('send_report')[0].args).toEqual({
      server: 'tfg',
      message: 'Игра закрылась. Код: 1.\n   ',
    });
    waiting[0].resolve('/data/reports/zern-report-1.zip');
    await settle();
    expect(document.querySelector('.ok-line')?.textContent).toBe('Отчёт с логами отправлен — спасибо!');
    expect(send().textContent).toBe('Отправлено');
    expect((send() as HTMLButtonElement).disabled).toBe(true);
  });

  it('keeps the button for another try after a failure', async () => {
    native.on('send_report', () => new Rejection('Нет соединения с сервером'));
    render(<CrashDialog request={{ ...request, server: null }} onClose={() => {}} />);
    fireEvent.click(send());
    await settle();
    expect(document.querySelector('.alert-line')?.textContent).toBe(
      'Не удалось отправить отчёт: Нет соединения с сервером. Скопируй лог кнопкой ниже и отправь его в поддержку.',
    );
    expect(send().textContent).toBe('Отправить отчёт');
    expect((send() as HTMLButtonElement).disabled).toBe(false);
    expect(native.named('send_report')[0].args).toEqual({ server: null, message: 'Игра закрылась. Код: 1.' });
  });

  it('keeps the note and the result when a second exit replaces the request', async () => {
    native.on('send_report', () => new Rejection('Сервер ответил 500'));
    const { rerender } = render(<CrashDialog request={request} onClose={() => {}} />);
    fireEvent.input(document.querySelector('textarea')!, { target: { value: 'зашёл на сервер' } });
    fireEvent.click(send());
    await settle();
    rerender(<CrashDialog request={{ title: 'Игра закрылась. Код: -1.', lines: [], server: 'rpg' }} onClose={() => {}} />);
    expect(document.querySelector('.dlg-exit')?.textContent).toBe('Игра закрылась. Код: -1.');
    expect((document.querySelector('textarea') as HTMLTextAreaElement).value).toBe('зашёл на сервер');
    expect(document.querySelector('.alert-line')).not.toBeNull();
  });

  it('copies the log, or says it could not, for 2.5 s', async () => {
    vi.useFakeTimers();
    try {
      const writeText = vi.fn(async () => {});
      Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
      render(<CrashDialog request={request} onClose={() => {}} />);
      fireEvent.click(screen.getByText('Скопировать лог'));
      await vi.advanceTimersByTimeAsync(0);
      expect(writeText).toHaveBeenCalledWith('err: <b>boom</b>\njava.lang.OutOfMemoryError');
      expect(screen.getByText('Скопировано')).toBeTruthy();
      await vi.advanceTimersByTimeAsync(2500);
      expect(screen.getByText('Скопировать лог')).toBeTruthy();

      // No clipboard and no copy command: the player is told to copy by hand.
      Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
      document.execCommand = () => {
        throw new Error('not supported');
      };
      fireEvent.click(screen.getByText('Скопировать лог'));
      await vi.advanceTimersByTimeAsync(0);
      expect(screen.getByRole('alert').textContent).toBe(
        'Не удалось скопировать. Разверни лог ниже и выдели его вручную.',
      );
      expect(document.querySelectorAll('textarea')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('opens the reports folder and closes through its own button', () => {
    const onClose = vi.fn();
    render(<CrashDialog request={request} onClose={onClose} />);
    fireEvent.click(screen.getByText('Открыть папку отчётов'));
    expect(native.named('open_folder')[0].args).toEqual({ server: null, sub: 'reports' });
    fireEvent.click(screen.getByText('Закрыть'));
    expect(onClose).toHaveBeenCalled();
  });
});
