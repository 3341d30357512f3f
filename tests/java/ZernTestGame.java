import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;

// Stands in for the game in tests. It prints lines on both output streams, asks the launcher
// for its login ticket, reads one line from standard input and writes what it saw into
// zern-test-game.txt in its working folder: one "key value" line each, the value in hex or
// "-" when absent. The ticket itself is never printed or stored, only its SHA-256.
public final class ZernTestGame {
  public static void main(String[] args) throws Exception {
    PrintStream out = System.out;
    PrintStream err = System.err;
    out.println("out: game starting");
    err.println("err: loading");
    err.flush();
    out.write("out: \u043f\u0440\u0438\u0432\u0435\u0442\n".getBytes(StandardCharsets.UTF_8));
    out.print("out: two line ends\r\r\n");
    out.print("\r\n");
    out.flush();
    out.println("please @@zern:need-ticket now");
    out.flush();

    byte[] ticketLine = readLine(System.in);

    err.println("err: after ticket");
    err.flush();
    out.println("out: ticket received");
    out.flush();

    StringBuilder report = new StringBuilder();
    put(report, "cmdline", Files.readAllBytes(Paths.get("/proc/self/cmdline")));
    put(report, "cwd", bytes(Paths.get("").toAbsolutePath().toString()));
    for (String name : new String[] {"ZERN_PACK_SHA256", "ZERN_SERVER_ID", "LD_LIBRARY_PATH",
             "ZERN_E2E_INHERITED"}) {
      String value = System.getenv(name);
      put(report, "env." + name, value == null ? null : bytes(value));
    }
    put(report, "ticket_sha256",
        bytes(hex(MessageDigest.getInstance("SHA-256").digest(ticketLine))));
    Path file = Paths.get("zern-test-game.txt");
    Path partial = Paths.get("zern-test-game.txt.part");
    Files.write(partial, report.toString().getBytes(StandardCharsets.UTF_8));
    Files.move(partial, file);

    out.println("out: bye");
    out.flush();
    System.exit(0);
  }

  // The bytes up to and including the first line feed, or up to the end of the stream.
  private static byte[] readLine(InputStream in) throws IOException {
    ByteArrayOutputStream line = new ByteArrayOutputStream();
    for (;;) {
      int b = in.read();
      if (b < 0) break;
      line.write(b);
      if (b == '\n') break;
    }
    return line.toByteArray();
  }

  private static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  private static void put(StringBuilder report, String key, byte[] value) {
    report.append(key).append(' ').append(value == null ? "-" : hex(value)).append('\n');
  }

  private static String hex(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) out.append(String.format("%02x", b & 0xff));
    return out.toString();
  }
}
